#include "app/desktop/deep_links.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "http/percent_decode.h"

namespace sivo::app::desktop {
namespace {

constexpr size_t kMaxLinkBytes = 4096;
constexpr size_t kMaxValueBytes = 4096;
constexpr size_t kMaxSessionIdBytes = 128;

std::vector<std::string_view> split_nonempty(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t end = s.find(sep, start);
    const auto piece = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) parts.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionIdBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> first_param(std::string_view query, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (auto value = deep_link_query_param(query, name)) return value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> deep_link_query_param(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    const size_t end = query.find('&', start);
    const auto piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? query.size() + 1 : end + 1;
    const size_t eq = piece.find('=');
    const auto key = piece.substr(0, eq);
    if (key != name) continue;
    std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    for (char& c : value)
      if (c == '+') c = ' ';
    const std::string decoded = http::percent_decode(value, http::PlusSign::kept);
    if (!text::is_valid_utf8(decoded)) return std::nullopt;
    const auto trimmed = text::trim(decoded);
    if (!trimmed.empty() && trimmed.size() <= kMaxValueBytes) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<DeepLinkIntent> parse_deep_link(std::string_view link) {
  const auto trimmed = text::trim(link);
  if (trimmed.empty() || trimmed.size() > kMaxLinkBytes) return std::nullopt;
  const size_t sep = trimmed.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = text::ascii_lower(trimmed.substr(0, sep));
  if (scheme != "sivo" && scheme != "sivora") return std::nullopt;
  auto rest = trimmed.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  const size_t q = rest.find('?');
  const auto path = rest.substr(0, q);
  const auto query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  const auto pieces = split_nonempty(path, '/');
  const std::string word = pieces.empty() ? std::string() : text::ascii_lower(pieces[0]);

  DeepLinkIntent intent;
  intent.source_url = std::string(trimmed);
  if (word == "chat" || word.empty()) {
    intent.route = "chat";
    intent.message = first_param(query, {"msg", "message"});
  } else if (word == "session") {
    if (pieces.size() < 2) return std::nullopt;
    auto id = text::trim(pieces[1]);
    while (!id.empty() && id.front() == '/') id.remove_prefix(1);
    while (!id.empty() && id.back() == '/') id.remove_suffix(1);
    if (!valid_session_id(id)) return std::nullopt;
    intent.route = "session";
    intent.session_id = std::string(id);
  } else if (word == "rarerorid" || word == "dashboard") {
    intent.route = word;
  } else if (word == "operator") {
    intent.route = "operator";
    intent.task = first_param(query, {"task", "msg", "message"});
    intent.confirm_required = true;
  } else {
    return std::nullopt;
  }
  return intent;
}

std::optional<DeepLinkIntent> first_deep_link_intent(const std::vector<std::string>& links) {
  for (const auto& link : links)
    if (auto intent = parse_deep_link(link)) return intent;
  return std::nullopt;
}

std::string deep_link_intent_json(const DeepLinkIntent& intent) {
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["route"] = intent.route;
  j["session_id"] = optional_text(intent.session_id);
  j["message"] = optional_text(intent.message);
  j["task"] = optional_text(intent.task);
  j["confirm_required"] = intent.confirm_required;
  j["source_url"] = intent.source_url;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sivo::app::desktop
