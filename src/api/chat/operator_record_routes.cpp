#include "api/chat/operator_record_routes.h"

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/common/json_answer.h"
#include "api/common/path_id.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "http/query_params.h"
#include "server/canary_filter.h"

namespace sivo::api::chat {

using json = nlohmann::json;

namespace {

constexpr std::string_view kCanaryMarker = "sivo-deploy-canary";

std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts)
    if (text.find(part) != std::string_view::npos) return true;
  return false;
}

// "canary_" directly followed by an ASCII digit somewhere in the text.
bool names_numbered_canary(std::string_view text) {
  for (size_t at = text.find("canary_"); at != std::string_view::npos; at = text.find("canary_", at + 1)) {
    const size_t next = at + 7;
    if (next < text.size() && text[next] >= '0' && text[next] <= '9') return true;
  }
  return false;
}

bool hidden_session(const json& row) {
  if (server::is_canary_session_id(text_member(row, "id"))) return true;
  const std::string combined = text_member(row, "title") + " " + text_member(row, "summary");
  if (combined.find(kCanaryMarker) != std::string::npos) return true;
  return names_numbered_canary(combined) &&
         contains_any(combined,
                      {"Reply with the exact file path only", "Work only in the selected project directory",
                       "containing a docu", "containing the exact text"});
}

bool is_lower_word(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// name(arg=value): the word just before the first "(" is a lower-case identifier, and the text
// holds "=" and ")".
bool has_call_form(std::string_view text) {
  const size_t open = text.find('(');
  if (open == std::string_view::npos || text.find('=') == std::string_view::npos ||
      text.find(')') == std::string_view::npos)
    return false;
  const std::vector<std::string_view> words = text::split_whitespace(text.substr(0, open));
  if (words.empty()) return false;
  return is_lower_word(words.back());
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '/';
}

// A word like edit_file/write_file: at least two "/"-parts, each holding "_".
bool has_tool_path(std::string_view text) {
  for (std::string_view word : text::split_whitespace(text)) {
    while (!word.empty() && !word_char(word.front())) word.remove_prefix(1);
    while (!word.empty() && !word_char(word.back())) word.remove_suffix(1);
    size_t parts = 0;
    bool every = true;
    size_t start = 0;
    while (start <= word.size()) {
      const size_t slash = word.find('/', start);
      const std::string_view part =
          word.substr(start, slash == std::string_view::npos ? word.npos : slash - start);
      if (part.empty() || part.find('_') == std::string_view::npos) every = false;
      ++parts;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (parts >= 2 && every) return true;
  }
  return false;
}

}  // namespace

json visible_operator_sessions(const json& rows) {
  json visible = json::array();
  if (!rows.is_array()) return visible;
  for (const json& row : rows)
    if (!hidden_session(row)) visible.push_back(redact::redact_json_for_chat(row));
  return visible;
}

bool is_model_facing_event(const json& payload) {
  const std::string type = text_member(payload, "type");
  if (type.find("error") != std::string::npos || type.find("fail") != std::string::npos) return false;
  std::string joined;
  for (const char* key : {"label", "content", "text", "message", "summary"}) {
    if (!payload.is_object() || !payload.contains(key) || !payload[key].is_string()) continue;
    joined += (joined.empty() ? "" : " ") + payload[key].get<std::string>();
  }
  const std::string text(text::trim(joined));
  if (text.empty()) return false;
  if (text.find("SIVO_") != std::string::npos) return true;
  const std::string lower = text::ascii_lower(text);
  if (contains_any(lower, {"call task_complete", "task_complete(", "call it again with", "then call "}))
    return true;
  int points = 0;
  if (has_call_form(text)) ++points;
  if (has_tool_path(text)) ++points;
  if (lower.find("[feedback truncated") != std::string::npos) ++points;
  if (contains_any(lower,
                   {"not done yet", "before you report", "do not report", "you must", "call task_complete",
                    "pivot to exactly one", "do not write it again", "stop and fix"}))
    ++points;
  if (contains_any(lower, {"## must appear in the finished artifact",
                           "available tools:", "you may call:", "tools available now:"}))
    ++points;
  return points >= 2;
}

json visible_operator_history(const json& events) {
  json visible = json::array();
  if (!events.is_array()) return visible;
  // One internal event hides its whole session.
  std::set<std::string> hidden;
  for (const json& event : events)
    if (server::is_deploy_canary_event(event))
      if (auto session = server::event_session_id(event)) hidden.insert(*session);
  for (const json& event : events) {
    if (server::is_deploy_canary_event(event)) continue;
    if (auto session = server::event_session_id(event); session && hidden.contains(*session)) continue;
    json shown = event;
    if (is_model_facing_event(event.value("payload", json::object()))) shown["audience"] = "model";
    visible.push_back(std::move(shown));
  }
  return visible;
}

namespace {

// The conversation of the path when it is the account's; an answer when it is not one.
std::variant<int64_t, http::Response> own_conversation(http::Request& request, const ChatDeps& deps) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) return std::move(*refusal);
  const int64_t conversation_id = std::get<int64_t>(id);
  // Another account's conversation answers as one that does not exist.
  auto owned = db::conversation_belongs_to_account(*deps.database, &request.context, conversation_id);
  if (!owned || !*owned) return common::json_answer(200, json::array());
  return conversation_id;
}

}  // namespace

boost::asio::awaitable<http::Response> list_conversation_operator_sessions(http::Request& request,
                                                                           const ChatDeps& deps) {
  auto owned = own_conversation(request, deps);
  if (auto* answer = std::get_if<http::Response>(&owned)) co_return std::move(*answer);
  const Result<json> rows = db::get_operator_sessions(*deps.database, std::get<int64_t>(owned));
  co_return common::json_answer(200, rows ? visible_operator_sessions(*rows) : json::array());
}

boost::asio::awaitable<http::Response> list_conversation_operator_history(http::Request& request,
                                                                          const ChatDeps& deps) {
  auto owned = own_conversation(request, deps);
  if (auto* answer = std::get_if<http::Response>(&owned)) co_return std::move(*answer);
  const http::QueryParams query(request.query);
  const std::string session(text::trim(query.get("session_id").value_or("")));
  const Result<json> events =
      db::get_operator_events(*deps.database, std::get<int64_t>(owned),
                              session.empty() ? std::nullopt : std::optional<std::string_view>(session));
  co_return common::json_answer(200, events ? visible_operator_history(*events) : json::array());
}

}  // namespace sivo::api::chat
