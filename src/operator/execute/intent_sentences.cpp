#include "operator/execute/intent_sentences.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>

#include "core/json.h"
#include "core/text.h"
#include "operator/execute/execute_phase_loop.h"
#include "operator/text/narration_text.h"

namespace sivo::operator_::execute {

using nlohmann::json;

namespace {

constexpr std::string_view kSystem =
    "You write live operator narration. Return JSON only: an array of strings. For each tool call, write one "
    "short sentence, in the first person, saying what you are about to do and why. Write every string in the "
    "same language as the person's request. Do not output commands, paths, tool names alone, markdown, tool "
    "tags, or extra keys.";

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool is_option_word(std::string w) {
  size_t dashes = 0;
  while (dashes < w.size() && dashes < 2 && w[dashes] == '-') ++dashes;
  if (dashes == 0) return false;
  w = w.substr(dashes);
  while (!w.empty() && w.back() == ',') w.pop_back();
  if (w.size() < 2 || !std::isalpha(static_cast<unsigned char>(w[0]))) return false;
  return std::ranges::all_of(
      w, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

bool ascii_punct(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !std::isalnum(u);
}

}  // namespace

bool looks_like_sentence(std::string_view raw, size_t min_chars) {
  const std::string_view text = text::trim(raw);
  if (text.empty()) return false;
  if (std::string_view("/.[{<").find(text.front()) != std::string_view::npos) return false;
  if (text.find("<tool_call") != std::string_view::npos ||
      text.find("<tool_result") != std::string_view::npos)
    return false;
  const bool spaced =
      std::ranges::any_of(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  if (spaced) {
    if (text::char_count(text) < min_chars) return false;
    const std::vector<std::string> words = words_of(text);
    if (words.size() < 2) return false;
    size_t plain = 0;
    for (const auto& w : words) {
      if (is_option_word(w) || w.find('=') != std::string::npos) return false;
      const bool letter = std::ranges::any_of(w, [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
      });
      if (letter && w.find('/') == std::string::npos && w.find('\\') == std::string::npos) ++plain;
    }
    return plain * 2 > words.size();
  }
  if (text.find_first_of("/\\=_") != std::string_view::npos) return false;
  // Scripts without blanks between words: more than five letters outside ASCII (lead bytes counted).
  size_t letters = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) == 0xC0) ++letters;
  return letters > 5;
}

std::string normalize_sentence(std::string_view text) {
  std::string joined;
  for (const auto& w : words_of(text)) joined += (joined.empty() ? "" : " ") + w;
  size_t b = 0, e = joined.size();
  while (b < e && ascii_punct(joined[b])) ++b;
  while (e > b && ascii_punct(joined[e - 1])) --e;
  return text::ascii_lower(std::string_view(joined).substr(b, e - b));
}

json intent_request_body(std::string_view model, std::string_view request,
                         const std::vector<std::pair<std::string, json>>& calls, int attempt) {
  json list = json::array();
  for (const auto& [name, args] : calls) list.push_back({{"name", name}, {"args", args}});
  std::string user;
  if (!request.empty())
    user = "The person asked for this, in their own words. Answer in the same language they used here:\n" +
           text::utf8_prefix_chars(request, 400) + "\n\n";
  user +=
      "Tool calls needing narration:\n" + list.dump() + "\n\nReturn exactly " + std::to_string(calls.size()) +
      " strings, in order: one sentence each. Not these shapes: \"find /tmp -name file\", \"[write_file]\", "
      "\"bash\" - a command line, a bracketed tool name and a bare tool name are not sentences.";
  if (attempt == 1)
    user +=
        " Your previous answer was not a sentence. Write one sentence of intent per tool call, in the "
        "person's language.";
  return {{"model", model},
          {"messages",
           json::array({{{"role", "system"}, {"content", kSystem}}, {{"role", "user"}, {"content", user}}})},
          {"stream", false},
          {"think", false},
          {"context_mode", "auto"},
          {"options", {{"temperature", 0.2}, {"num_predict", 384}}}};
}

void fill_intent_slots(std::string_view reply_text, std::vector<std::optional<std::string>>& slots) {
  const std::string_view trimmed = text::trim(reply_text);
  std::vector<std::optional<std::string>> answers;
  auto parsed = parse_json(trimmed);
  if (parsed && parsed->is_array()) {
    for (const auto& element : *parsed)
      answers.push_back(element.is_string() ? std::optional<std::string>(element.get<std::string>())
                                            : std::nullopt);
  } else {
    for (const auto line : text::split_lines(trimmed)) {
      std::string_view a = text::trim(line);
      while (!a.empty() && (a.front() == '"' || a.front() == ',' || a.front() == '-')) a.remove_prefix(1);
      while (!a.empty() && (a.back() == '"' || a.back() == ',' || a.back() == '-')) a.remove_suffix(1);
      answers.emplace_back(std::string(a));
    }
  }
  for (size_t p = 0; p < answers.size() && p < slots.size(); ++p) {
    if (!answers[p]) continue;
    const std::string_view answer = text::trim(*answers[p]);
    if (!looks_like_sentence(answer, 12)) continue;
    slots[p] = std::string(text::trim(text::utf8_prefix_chars(answer, 220)));
  }
}

boost::asio::awaitable<std::vector<std::string>> model_intent_sentences(
    ModelCall call_model, std::string model, std::string request,
    std::vector<std::pair<std::string, json>> calls) {
  std::vector<std::optional<std::string>> slots(calls.size());
  for (int attempt = 0; attempt < 2 && call_model; ++attempt) {
    auto calling = call_model(intent_request_body(model, request, calls, attempt));
    Result<json> reply = co_await std::move(calling);
    if (!reply) continue;
    // Read as the turn reads its reply: a model that answered in its reasoning fields answered.
    fill_intent_slots(phase_loop::reply_text(*reply), slots);
    if (std::ranges::all_of(slots, [](const auto& s) { return s.has_value(); })) break;
  }
  std::vector<std::string> out;
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  co_return out;
}

std::vector<std::string> argument_intent_sentences(const std::vector<std::pair<std::string, json>>& calls,
                                                   RecentIntentSentences& shown) {
  std::vector<std::string> out;
  std::set<std::string> this_reply;
  for (const auto& [name, args] : calls) {
    if (!args.is_object() || !args.contains("_i") || !args["_i"].is_string()) continue;
    const std::string said(text::trim(args["_i"].get<std::string>()));
    // A fragment the narration gate refuses is never shown, so it takes no place among the recent ones.
    if (said.size() > 200 || !looks_like_sentence(said, 8) || is_incoherent_narration(said)) continue;
    const std::string normal = normalize_sentence(said);
    if (normal.empty() || this_reply.contains(normal)) continue;
    {
      std::lock_guard lock(shown.mutex);
      auto& recent = shown.sentences;
      if (std::ranges::find(recent, normal) != recent.end()) continue;
      recent.push_back(normal);
      while (recent.size() > 128) recent.pop_front();
    }
    this_reply.insert(normal);
    out.push_back(said);
  }
  return out;
}

}  // namespace sivo::operator_::execute
