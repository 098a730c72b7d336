#include "api/chat/conversation_routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/common/json_body.h"
#include "api/common/path_id.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "db/stores/conversation_delete.h"
#include "db/stores/conversations.h"
#include "db/stores/sync_conversation_map.h"
#include "db/stores/sync_log.h"
#include "http/query_params.h"

namespace sivo::api::chat {
namespace {

using nlohmann::json;

constexpr int64_t kDefaultListLimit = 20;
constexpr int64_t kMaxListLimit = 5000;
constexpr size_t kMaxTitleChars = 240;

http::Response json_response(int status, const json& body) {
  return http::Response::json(status, dump_json(body));
}

// The answer for a conversation the account does not hold, whether another account holds it or
// none does.
http::Response no_such_conversation(int64_t conversation_id) {
  return json_response(404, json{{"error", "no such conversation"}, {"id", conversation_id}});
}

}  // namespace

http::Response list_conversations_now(http::Request& request, const ChatDeps& deps) {
  const http::QueryParams params(request.query);
  const int64_t limit =
      std::clamp<int64_t>(params.get_int("limit").value_or(kDefaultListLimit), 1, kMaxListLimit);

  std::optional<db::ConversationCursor> cursor;
  const std::string before_updated_at(text::trim(params.get("before_updated_at").value_or("")));
  const std::optional<int64_t> before_id = params.get_int("before_id");
  if (!before_updated_at.empty() && before_id && *before_id > 0)
    cursor = db::ConversationCursor{before_updated_at, *before_id};
  const bool receipt = cursor || params.has("receipt") || params.has("cursor") || params.has("with_receipt");

  auto page = db::list_conversations_page(*deps.database, &request.context, limit, cursor);
  if (!page)
    return json_response(200, json{{"conversations", json::array()},
                                   {"coverage_complete", false},
                                   {"error", page.error().message},
                                   {"has_more", false}});
  if (!receipt) return json_response(200, page->items);

  json body{{"conversations", page->items},
            {"coverage_complete", !page->has_more},
            {"error", nullptr},
            {"has_more", page->has_more},
            {"next_before_id", nullptr},
            {"next_before_updated_at", nullptr},
            {"total", db::count_chat_conversations(*deps.database, &request.context)}};
  if (!page->items.empty()) {
    body["next_before_id"] = page->items.back()["id"];
    body["next_before_updated_at"] = page->items.back()["updated_at"];
  }
  return json_response(200, body);
}

http::Response create_conversation_now(http::Request& request, const ChatDeps& deps) {
  std::string title = "New Chat";
  if (!request.body.empty()) {
    // A body that does not parse, or JSON that is not an object, counts as {}: the conversation
    // gets the default title.
    auto body = parse_json(request.body);
    if (body && body->is_object()) {
      auto it = body->find("title");
      // Capped as a rename caps it: every listing carries the title.
      if (it != body->end() && it->is_string())
        title = text::utf8_prefix_chars(it->get_ref<const std::string&>(), kMaxTitleChars);
    }
  }
  auto id = db::insert_conversation_row(*deps.database, &request.context, title);
  if (!id) return json_response(200, json{{"error", id.error().message}});
  return json_response(200, json{{"conversation_id", *id}, {"id", *id}, {"title", title}});
}

http::Response get_conversation_now(http::Request& request, const ChatDeps& deps) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) return std::move(*refusal);
  const int64_t conversation_id = std::get<int64_t>(id);
  auto detail = db::get_conversation_summary(*deps.database, &request.context, conversation_id);
  if (!detail) return no_such_conversation(conversation_id);
  return json_response(200, *detail);
}

http::Response rename_conversation_now(http::Request& request, const ChatDeps& deps) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) return std::move(*refusal);
  const int64_t conversation_id = std::get<int64_t>(id);

  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  const json* body = &std::get<json>(parsed);
  const json* title_value = nullptr;
  if (body->is_object())
    if (auto it = body->find("title"); it != body->end() && it->is_string()) title_value = &*it;
  if (!title_value)
    return json_response(400,
                         json{{"error", "missing required field 'title' (send {\"title\": \"New name\"})"}});
  const std::string_view trimmed = text::trim(title_value->get_ref<const std::string&>());
  if (trimmed.empty()) return json_response(400, json{{"error", "'title' must be a non-empty string"}});
  const std::string title = text::utf8_prefix_chars(trimmed, kMaxTitleChars);

  // Another account's conversation answers as a missing one, as the reads answer it, and is
  // neither renamed nor announced.
  auto owned = db::conversation_belongs_to_account(*deps.database, &request.context, conversation_id);
  if (!owned) return json_response(500, json{{"error", owned.error().message}});
  if (!*owned) return no_such_conversation(conversation_id);
  if (auto renamed = db::rename_conversation_row(*deps.database, &request.context, conversation_id, title);
      !renamed)
    return json_response(500, json{{"error", renamed.error().message}});
  // A rename is journalled like any other change, so the account's other devices take it; the
  // feed names the home of a conversation held here as a copy. The rename carries its clock value
  // ("renamed_hlc"), so when two devices rename the conversation apart from each other every
  // device keeps the later title.
  const db::TitleStamp stamp{db::max_sync_log_hlc(*deps.database, SystemClock::instance()), deps.device_id};
  (void)db::remember_conversation_title_stamp(*deps.database, &request.context, conversation_id, stamp);
  (void)db::append_sync_log_at(
      *deps.database, current_account_id(&request.context), "conversations", conversation_id, "UPDATE",
      dump_json(json{{"id", conversation_id}, {"title", title}, {"renamed_hlc", stamp.hlc}}), deps.device_id,
      stamp.hlc);

  json answer{{"id", conversation_id}, {"ok", true}, {"title", title}};
  std::string unknown;
  if (body->is_object())
    for (const auto& [key, value] : body->items()) {  // json objects iterate in name order
      if (key == "title") continue;
      if (!unknown.empty()) unknown += ", ";
      unknown += key;
    }
  if (!unknown.empty()) answer["warning"] = "ignored unknown fields: " + unknown;
  return json_response(200, answer);
}

http::Response delete_conversation_now(http::Request& request, const ChatDeps& deps) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) return std::move(*refusal);
  const int64_t conversation_id = std::get<int64_t>(id);
  db::Database& db = *deps.database;

  // Another account's conversation answers as a missing one, as the reads answer it, and is
  // neither deleted nor announced: a sync-log DELETE would remove it on every paired device.
  auto owned = db::conversation_belongs_to_account(db, &request.context, conversation_id);
  if (!owned) return json_response(200, json{{"error", owned.error().message}});
  if (!*owned) return no_such_conversation(conversation_id);

  // A conversation that came from another device names its origin, so that device (and every
  // other that holds it under the origin's id) removes it too.
  json deleted{{"id", conversation_id}};
  if (auto origin = db::synced_conversation_origin(db, &request.context, conversation_id)) {
    deleted["origin_device"] = origin->first;
    deleted["origin_id"] = origin->second;
  }
  if (auto done = db::delete_conversation_cascade(db, conversation_id); !done)
    return json_response(200, json{{"error", done.error().message}});
  (void)db::append_sync_log(db, SystemClock::instance(), current_account_id(&request.context),
                            "conversations", conversation_id, "DELETE", dump_json(deleted), deps.device_id);
  return json_response(200, json{{"id", conversation_id}, {"ok", true}});
}

// The handlers run their few bounded statements straight through; their rows (routes.cpp) run them
// on the blocking pool.
boost::asio::awaitable<http::Response> list_conversations(http::Request& request, const ChatDeps& deps) {
  co_return list_conversations_now(request, deps);
}

boost::asio::awaitable<http::Response> create_conversation(http::Request& request, const ChatDeps& deps) {
  co_return create_conversation_now(request, deps);
}

boost::asio::awaitable<http::Response> get_conversation(http::Request& request, const ChatDeps& deps) {
  co_return get_conversation_now(request, deps);
}

boost::asio::awaitable<http::Response> rename_conversation(http::Request& request, const ChatDeps& deps) {
  co_return rename_conversation_now(request, deps);
}

boost::asio::awaitable<http::Response> delete_conversation(http::Request& request, const ChatDeps& deps) {
  co_return delete_conversation_now(request, deps);
}

}  // namespace sivo::api::chat
