#include "operator/run_gates/reply_text_helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/json.h"
#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::run_gates {

namespace {

bool keyword_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

std::optional<nlohmann::json> parse(std::string_view text) {
  Result<nlohmann::json> parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::string join_with_more(const std::vector<std::string>& items, size_t limit) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < limit; ++i) out += (i == 0 ? "" : ", ") + items[i];
  if (items.size() > limit) out = fmt::format("{}, and {} more", out, items.size() - limit);
  return out;
}

bool domain_oracle_enabled(const Env& env) {
  const std::string value = text::ascii_lower(text::trim(env.get("SIVO_DOMAIN_ORACLE").value_or("")));
  static constexpr std::array<std::string_view, 6> kOff = {"0", "false", "off", "no", "disable", "disabled"};
  return std::ranges::find(kOff, value) == kOff.end();
}

std::string pick_query_keywords(std::string_view text, size_t limit) {
  static constexpr std::string_view kStop[] = {"the",      "and",    "that",    "with",     "this",
                                               "from",     "called", "after",   "expected", "observed",
                                               "severity", "repair", "failure", "failed"};
  std::vector<std::string> kept;
  for (std::string_view word : blank_separated_words(text)) {
    if (kept.size() >= limit) break;
    while (!word.empty() && !keyword_char(word.front())) word.remove_prefix(1);
    while (!word.empty() && !keyword_char(word.back())) word.remove_suffix(1);
    if (word.size() < 3) continue;
    const std::string lower = text::ascii_lower(word);
    bool skip = false;
    for (auto stop : kStop) skip = skip || lower == stop;
    for (const auto& k : kept) skip = skip || text::ascii_lower(k) == lower;
    if (!skip) kept.emplace_back(word);
  }
  std::string out;
  for (const auto& k : kept) out += (out.empty() ? "" : " ") + k;
  return out;
}

std::optional<std::string> first_search_result_url(std::string_view search_output) {
  const std::optional<nlohmann::json> parsed = parse(search_output);
  if (!parsed || !parsed->is_object() || !parsed->contains("results")) return std::nullopt;
  const nlohmann::json& results = (*parsed)["results"];
  if (!results.is_array() || results.empty() || !results[0].is_object()) return std::nullopt;
  if (!results[0].contains("url") || !results[0]["url"].is_string()) return std::nullopt;
  return results[0]["url"].get<std::string>();
}

std::string chat_reply_text(const nlohmann::json& reply) {
  const nlohmann::json::json_pointer own("/message/content"), choice("/choices/0/message/content");
  const nlohmann::json* value = nullptr;
  if (reply.is_object() && reply.contains(own))
    value = &reply.at(own);
  else if (reply.is_object() && reply.contains(choice))
    value = &reply.at(choice);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(text::trim(value->get_ref<const std::string&>()));
}

std::optional<nlohmann::json> parse_json_leniently(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (auto whole = parse(trimmed)) return whole;
  const size_t open = trimmed.find('{');
  const size_t close = trimmed.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return parse(trimmed.substr(open, close - open + 1));
}

nlohmann::json tool_free_request(std::string_view model, std::string_view system, std::string_view user,
                                 const nlohmann::json& temperature, int num_predict) {
  using nlohmann::json;
  return {{"model", model},
          {"messages",
           json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}})},
          {"stream", false},
          {"think", false},
          {"tools", json::array()},
          {"tool_choice", "none"},
          {"options", {{"temperature", temperature}, {"num_predict", num_predict}}}};
}

}  // namespace sivo::operator_::run_gates
