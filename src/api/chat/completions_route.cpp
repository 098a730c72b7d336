#include "api/chat/completions_route.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "api/chat/coding_task_adapter.h"
#include "api/chat/coding_task_direct.h"
#include "api/chat/engine_stream_relay.h"
#include "api/common/json_body.h"
#include "chat/history/model_history.h"
#include "chat/local/chat_completion.h"
#include "chat/turn/turn_notes.h"
#include "core/json.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "server/app_state.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The model of a streamed answer: the request's, else the device-wide active model, else the default.
asio::awaitable<std::string> stream_model(server::AppState& state, const std::string& requested) {
  if (!requested.empty()) co_return requested;
  auto read_active = [&state] {
    return db::get_setting(*state.database, nullptr, kOwnerAccountId, "active_model");
  };
  std::optional<std::string> active = co_await server::run_blocking_work(state, read_active);
  co_return active && !active->empty() ? *active : std::string(kDefaultLocalModel);
}

}  // namespace

std::string completion_id(int64_t unix_ms) { return fmt::format("chatcmpl-{}", unix_ms); }

json completion_object(std::string_view id, int64_t created, std::string_view model, std::string content,
                       const lanes::EngineUsage& usage) {
  return json{
      {"choices",
       json::array({json{{"finish_reason", finish_reason_of(usage)},
                         {"index", 0},
                         {"message", json{{"content", std::move(content)}, {"role", "assistant"}}}}})},
      {"created", created},
      {"id", std::string(id)},
      {"model", std::string(model)},
      {"object", "chat.completion"},
      {"usage", usage_object(usage)}};
}

http::Response server_error_response(std::string message) {
  return http::Response::json(
      502, dump_json(json{{"error", json{{"message", std::move(message)}, {"type", "server_error"}}}}));
}

asio::awaitable<http::Response> post_chat_completions(http::Request& request, server::AppState& state,
                                                      std::shared_ptr<const ChatRouteServices> services) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  if (!server::auth::require_device_user(state, request)) co_return server::auth::auth_required_response();
  const json body = std::get<json>(std::move(parsed));
  // A turn that finds the chat lane down asks for it at once instead of waiting for the watchdog.
  services->ensure_chat_lane_running(state, "chat_turn_needs_the_lane");

  const int64_t started_ms = unix_now_ms();
  const bool is_object = body.is_object();
  const bool stream =
      is_object && body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>();
  std::string model;
  if (is_object)
    if (auto it = body.find("model"); it != body.end() && it->is_string()) model = it->get<std::string>();
  json messages = json::array();
  if (is_object)
    if (auto it = body.find("messages"); it != body.end() && it->is_array()) messages = *it;
  const std::string id = completion_id(started_ms);
  const int64_t created = started_ms / 1000;
  std::optional<std::string> user_text = sivo::chat::last_user_text(messages);
  if (user_text) user_text = std::string(text::trim(*user_text));
  if (user_text && user_text->empty()) user_text.reset();
  const CodingTaskKind kind = user_text ? classify_coding_task(*user_text) : CodingTaskKind::kNotCoding;

  json prepared = messages;
  if (kind != CodingTaskKind::kNotCoding)
    prepared = services->inject_into_last_user_message(state, prepared, coding_task_instructions(*user_text));
  prepared = services->add_coding_agent_quality_guard(state, prepared);
  // Arithmetic the message asks is worked out on the device, as on the chat's own roads.
  if (user_text && kind == CodingTaskKind::kNotCoding)
    if (std::optional<std::string> worked = sivo::chat::worked_arithmetic_note(*user_text))
      prepared = services->inject_into_last_user_message(state, prepared, *worked);

  if (stream) {
    std::string engine_model = co_await stream_model(state, model);
    const ChunkIdentity identity{id, created, std::move(engine_model)};
    // The streamed answer is asked with the prompt the non-streamed one is: the persona goes first
    // unless the client sent a system message of its own, so both count the same prompt tokens,
    // and what the person's memory holds on the message joins it as it joins a finished answer.
    json asked = sivo::chat::with_persona(prepared);
    if (user_text && services->recall_memory) {
      asio::awaitable<void> recalling = services->recall_memory(state, request.context, asked, *user_text);
      co_await std::move(recalling);
    }
    std::optional<http::Response> streamed =
        co_await stream_completion_from_engines(state, *services, asked, body, identity);
    if (!streamed) co_return server_error_response("No model backend available");
    co_return std::move(*streamed);
  }

  const std::string shaping_text = user_text.value_or(std::string());
  if (kind != CodingTaskKind::kNotCoding) {
    Result<CodingAnswer> direct =
        co_await answer_coding_task_directly(state, *services, prepared, body, kind, shaping_text);
    if (direct)
      co_return http::Response::json(
          200, dump_json(completion_object(id, created, direct->model,
                                           shape_coding_answer(shaping_text, direct->text))));
    log::out(fmt::format("[V1CodingBenchmark] direct local generation failed: {}", direct.error().message));
  } else if (user_text && services->run_chat_slash_command) {
    std::optional<std::string> reply =
        co_await services->run_chat_slash_command(state, request.context, *user_text);
    if (reply) {
      std::string label = model;
      if (label.empty()) label = co_await services->resolve_active_model(state);
      co_return http::Response::json(200,
                                     dump_json(completion_object(id, created, label, std::move(*reply))));
    }
  }

  const CompletionRequest completion{prepared, model, started_ms, body};
  Result<ChatReply> reply =
      co_await services->complete_chat_without_streaming(state, request.context, completion);
  if (!reply) co_return server_error_response("Model inference failed: " + reply.error().message);
  co_return http::Response::json(
      200, dump_json(completion_object(id, created, reply->model,
                                       shape_coding_answer(shaping_text, reply->text), reply->usage)));
}

server::RouteTable completions_routes(std::shared_ptr<const ChatRouteServices> services) {
  auto handler = [services](http::Request& request, server::AppState& state) {
    return post_chat_completions(request, state, services);
  };
  return {{.method = "POST", .path = "/v1/chat/completions", .handler = std::move(handler)}};
}

}  // namespace sivo::api::chat
