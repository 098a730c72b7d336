#include "api/chat/message_routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/common/json_body.h"
#include "api/common/path_id.h"
#include "core/json.h"
#include "core/text.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "http/query_params.h"

namespace sivo::api::chat {
namespace {

using nlohmann::json;

constexpr int64_t kDefaultPageLimit = 100;
constexpr int64_t kMaxPageLimit = 1000;

http::Response json_response(int status, const json& body) {
  return http::Response::json(status, dump_json(body));
}

// A cursor from `name`, or from `fallback` only when `name` is absent; in force when > 0.
std::optional<int64_t> cursor_param(const http::QueryParams& params, std::string_view name,
                                    std::string_view fallback) {
  const std::optional<int64_t> value = params.has(name) ? params.get_int(name) : params.get_int(fallback);
  if (value && *value > 0) return value;
  return std::nullopt;
}

// The attachments to store: none for absent, null, [], {} and blank strings; otherwise the JSON
// text of the value (a string keeps its quotes).
std::optional<std::string> attachments_of(const json& body) {
  auto it = body.find("attachments");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if ((it->is_array() || it->is_object()) && it->empty()) return std::nullopt;
  if (it->is_string() && text::trim(it->get_ref<const std::string&>()).empty()) return std::nullopt;
  return dump_json(*it);
}

}  // namespace

http::Response list_messages_now(http::Request& request, const ChatDeps& deps) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) return std::move(*refusal);
  const int64_t conversation_id = std::get<int64_t>(id);
  db::Database& db = *deps.database;

  const http::QueryParams params(request.query);
  const int64_t limit =
      std::clamp<int64_t>(params.get_int("limit").value_or(kDefaultPageLimit), 1, kMaxPageLimit);
  const std::optional<int64_t> after = cursor_param(params, "after", "after_id");
  const std::optional<int64_t> before = cursor_param(params, "before", "before_id");
  const bool receipt = after || before || params.has("receipt") || params.has("with_receipt");

  auto owned = db::conversation_belongs_to_account(db, &request.context, conversation_id);
  if (!owned || !*owned)
    return json_response(404, json{{"coverage_complete", false},
                                   {"error", "no such conversation"},
                                   {"has_more", false},
                                   {"id", conversation_id},
                                   {"messages", json::array()}});

  const auto kind = after    ? db::MessageCursorKind::kAfter
                    : before ? db::MessageCursorKind::kBefore
                             : db::MessageCursorKind::kNewest;
  auto page = db::read_message_page(db, conversation_id, limit, kind, after ? *after : before.value_or(0));
  if (!page)
    return json_response(200, json{{"coverage_complete", false},
                                   {"error", page.error().message},
                                   {"has_more", false},
                                   {"messages", json::array()}});
  if (!receipt) return json_response(200, page->items);

  const bool empty = page->items.empty();
  return json_response(200, json{{"coverage_complete", !page->has_more},
                                 {"error", nullptr},
                                 {"has_more", page->has_more},
                                 {"messages", page->items},
                                 {"newest_id", empty ? json(nullptr) : page->items.back()["id"]},
                                 {"oldest_id", empty ? json(nullptr) : page->items.front()["id"]},
                                 {"total", db::count_conversation_messages(db, conversation_id)}});
}

http::Response append_message_now(http::Request& request, const ChatDeps& deps) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) return std::move(*refusal);
  const int64_t conversation_id = std::get<int64_t>(id);
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  const json& body = std::get<json>(parsed);
  db::Database& db = *deps.database;

  std::string role = "user";
  std::string content;
  std::optional<std::string> attachments;
  if (body.is_object()) {
    if (auto it = body.find("role"); it != body.end() && it->is_string()) role = it->get<std::string>();
    if (auto it = body.find("content"); it != body.end() && it->is_string()) content = it->get<std::string>();
    attachments = attachments_of(body);
  }
  if (content.empty() && !attachments) return json_response(200, json{{"error", "content is required"}});

  auto owned = db::conversation_belongs_to_account(db, &request.context, conversation_id);
  if (!owned) return json_response(200, json{{"error", owned.error().message}});
  if (!*owned) return json_response(200, json{{"error", "no such conversation"}});

  auto stored =
      db::append_chat_message_row(db, conversation_id, role, content,
                                  attachments ? std::optional<std::string_view>(*attachments) : std::nullopt);
  if (!stored) return json_response(200, json{{"error", stored.error().message}});
  return json_response(200, json{{"id", *stored}, {"ok", true}});
}

// The handlers run their few bounded statements straight through; their rows (routes.cpp) run them
// on the blocking pool.
boost::asio::awaitable<http::Response> list_messages(http::Request& request, const ChatDeps& deps) {
  co_return list_messages_now(request, deps);
}

boost::asio::awaitable<http::Response> append_message(http::Request& request, const ChatDeps& deps) {
  co_return append_message_now(request, deps);
}

}  // namespace sivo::api::chat
