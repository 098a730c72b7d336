#include "api/conversation_tools/fork_export_routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "api/common/json_body.h"
#include "api/common/path_id.h"
#include "core/json.h"
#include "core/json_member.h"
#include "db/stores/conversation_copies.h"
#include "http/query_params.h"

namespace sivo::api::conversation_tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

constexpr std::string_view kNotFound = "conversation not found";

std::string role_label(const json& message) {
  auto it = message.find("role");
  if (it == message.end() || !it->is_string()) return "unknown";
  const std::string role = it->get<std::string>();
  if (role == "user") return "**User**";
  if (role == "assistant") return "**Sivo**";
  if (role == "system") return "**System**";
  return role;
}

json export_document(int64_t id, int64_t exported_at, db::ConversationExport loaded) {
  return json{{"conversation_id", id},
              {"exported_at", exported_at},
              {"messages", std::move(loaded.messages)},
              {"title", std::move(loaded.title)}};
}

int64_t unix_seconds(const ConversationToolsDeps& deps) {
  const auto since = deps.clock->system_now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? seconds : 0;
}

// Forks the path's conversation, taking `take` messages (all when none); `fork_at` is what the
// answer reports (none: the number taken).
http::Response fork(http::Request& request, const ConversationToolsDeps& deps, std::optional<int64_t> take,
                    const std::string& title, std::optional<int64_t> reported_fork_at, int64_t source) {
  auto forked = db::fork_conversation(*deps.database, &request.context, source, title, take);
  if (!forked) {
    if (forked.error() == db::ForkFailure::not_found) return http::Response::error(404, kNotFound);
    return http::Response::json(200, dump_json(json{{"error", "failed to create forked conversation"}}));
  }
  return http::Response::json(200, dump_json(json{{"fork_at", reported_fork_at.value_or(forked->copied)},
                                                  {"forked_conversation_id", forked->conversation_id},
                                                  {"id", forked->conversation_id},
                                                  {"messages_copied", forked->copied},
                                                  {"original_id", source}}));
}

}  // namespace

std::string export_markdown(int64_t conversation_id, const std::string& title, const json& messages) {
  std::string out = fmt::format("# {}\n\nConversation ID: {}\n\n---\n\n", title, conversation_id);
  for (const json& message : messages) {
    if (!message.is_object()) continue;
    out += fmt::format("### {} ({})\n\n{}\n\n---\n\n", role_label(message),
                       text_member_or(message, "created_at"), text_member_or(message, "content"));
  }
  return out;
}

awaitable<http::Response> post_chat_fork(http::Request& request, const ConversationToolsDeps& deps) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) co_return std::move(*refusal);
  const int64_t source = std::get<int64_t>(id);
  co_return fork(request, deps, std::nullopt, fmt::format("Fork of #{}", source), std::nullopt, source);
}

awaitable<http::Response> post_api_fork(http::Request& request, const ConversationToolsDeps& deps) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) co_return std::move(*refusal);
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json& body = std::get<json>(parsed);
  int64_t fork_at = 0;
  if (body.is_object())
    if (auto it = body.find("fork_at");
        it != body.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
      fork_at = it->get<int64_t>();
  const int64_t source = std::get<int64_t>(id);
  co_return fork(request, deps, fork_at, fmt::format("Fork of #{} at msg {}", source, fork_at), fork_at,
                 source);
}

awaitable<http::Response> get_api_export(http::Request& request, const ConversationToolsDeps& deps) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) co_return std::move(*refusal);
  const int64_t conversation = std::get<int64_t>(id);
  const bool as_json = http::QueryParams(request.query).get("format").value_or("markdown") == "json";
  auto loaded = db::load_conversation_for_export(*deps.database, &request.context, conversation);
  if (!loaded) co_return http::Response::error(404, loaded.error().message);
  http::Response answer;
  if (as_json) {
    answer.body = export_document(conversation, unix_seconds(deps), std::move(*loaded))
                      .dump(2, ' ', false, json::error_handler_t::replace);
    answer.headers.set("Content-Type", "application/json");
    answer.headers.set("Content-Disposition",
                       fmt::format("attachment; filename=\"conversation_{}.json\"", conversation));
  } else {
    answer.body = export_markdown(conversation, loaded->title, loaded->messages);
    answer.headers.set("Content-Type", "text/markdown; charset=utf-8");
    answer.headers.set("Content-Disposition",
                       fmt::format("attachment; filename=\"conversation_{}.md\"", conversation));
  }
  co_return answer;
}

awaitable<http::Response> get_chat_export(http::Request& request, const ConversationToolsDeps& deps) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) co_return std::move(*refusal);
  const int64_t conversation = std::get<int64_t>(id);
  auto loaded = db::load_conversation_for_export(*deps.database, &request.context, conversation);
  if (!loaded) co_return http::Response::json(200, dump_json(json{{"error", loaded.error().message}}));
  co_return http::Response::json(
      200, dump_json(export_document(conversation, unix_seconds(deps), std::move(*loaded))));
}

}  // namespace sivo::api::conversation_tools
