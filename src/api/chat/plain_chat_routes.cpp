#include "api/chat/plain_chat_routes.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <variant>

#include "api/common/json_body.h"
#include "chat/history/model_history.h"
#include "core/json.h"
#include "core/text.h"
#include "lanes/lane_runtime_state.h"
#include "operator/door/run.h"
#include "server/app_state.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kChatTurnReason = "chat_turn_needs_the_lane";
constexpr std::string_view kComposerTypingReason = "composer_typing";
// A paired device waits this long for this device's model.
constexpr std::chrono::seconds kPeerAnswerLimit{120};

http::Response json_answer(int status, const json& body) {
  return http::Response::json(status, dump_json(body));
}

http::Response empty_refusal(int status) {
  http::Response r;
  r.status = status;
  return r;
}

// " 'model'" when a model was named, else nothing.
std::string named_model(std::string_view model) {
  return model.empty() ? std::string() : fmt::format(" '{}'", model);
}

json reply_shape(std::string content, std::string model) {
  return json{
      {"choices",
       json::array({json{{"message", json{{"content", std::move(content)}, {"role", "assistant"}}}}})},
      {"model", std::move(model)}};
}

json failure_shape(std::string text) { return json{{"error", std::move(text)}, {"ok", false}}; }

// A string member, or nothing when absent or of another type.
std::optional<std::string> string_member(const json& body, std::string_view name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first field when present (any type: a non-string gives empty), else the second.
std::string first_or_fallback(const json& body, std::string_view first, std::string_view fallback) {
  auto it = body.find(first);
  if (it != body.end()) return it->is_string() ? it->get<std::string>() : std::string();
  return string_member(body, fallback).value_or(std::string());
}

// Null, absent and an empty array mean no attachments; anything else is stored as its JSON text.
std::optional<std::string> attachments_text(const json& body) {
  auto it = body.find("attachments");
  if (it == body.end() || it->is_null() || (it->is_array() && it->empty())) return std::nullopt;
  return dump_json(*it);
}

int64_t integer_member(const json& body, std::string_view name) {
  auto it = body.find(name);
  if (it == body.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

using TimedReply = std::variant<Result<ChatReply>, std::monostate>;

asio::awaitable<TimedReply> complete_within(server::AppState& state, const RequestContext& context,
                                            const ChatRouteServices& services,
                                            const CompletionRequest& completion, std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto reply = [&]() -> asio::awaitable<Result<ChatReply>> {
    Result<ChatReply> reply = co_await services.complete_chat_without_streaming(state, context, completion);
    co_return reply;
  };
  auto timer = [&]() -> asio::awaitable<void> { co_await services.sleep_for(limit); };
  std::variant<Result<ChatReply>, std::monostate> raced = co_await (reply() || timer());
  co_return raced;
}

// A paired device's peer token (its "peer" audience), not the person's own credential.
bool peer_credential(server::AppState& state, const http::Request& request) {
  if (!state.database) return false;
  const auto token = server::auth::bearer_token_text(request.headers);
  if (!token) return false;
  const auto claims = server::auth::verify_token_claims(*state.database, state.jwt_secret, *token,
                                                        state.auth.now_seconds(),
                                                        server::auth::TokenAudience::app_or_peer);
  return claims && server::auth::token_audience(*claims) == "peer";
}

// The user and assistant messages with text content: what a plain model answer reads.
json plain_messages(const json& messages) {
  json kept = json::array();
  for (const json& m : messages) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
    const std::string role = string_member(m, "role").value_or("");
    if (role == "user" || role == "assistant") kept.push_back(json{{"role", role}, {"content", m["content"]}});
  }
  return kept;
}

// Another of the person's devices asks this one's model: the messages go to the main lane as they
// are, with no command, tool, hand-off, memory or context of this device's added.
asio::awaitable<http::Response> peer_model_answer(server::AppState& state, const json& body,
                                                  const ChatRouteServices& services) {
  json messages = json::array();
  if (auto it = body.find("messages"); it != body.end() && it->is_array()) messages = plain_messages(*it);
  const std::string model(text::trim(string_member(body, "model").value_or(std::string())));
  if (messages.empty()) co_return json_answer(200, failure_shape("messages with text are required"));
  if (!services.answer_with_local_llama || !state.lanes)
    co_return json_answer(200, failure_shape(engine_error_text(model)));
  services.ensure_chat_lane_running(state, kChatTurnReason);
  const LocalLlamaCall call{state.lanes->ports.main, json{{"messages", messages}, {"stream", false}}, 1,
                            kPeerAnswerLimit};
  Result<std::string> reply = co_await services.answer_with_local_llama(state, call);
  if (!reply) co_return json_answer(200, failure_shape(engine_error_text(model)));
  if (text::trim(*reply).empty()) co_return json_answer(200, failure_shape(empty_reply_text()));
  co_return json_answer(200, reply_shape(std::move(*reply), model));
}

}  // namespace

std::string empty_reply_text() {
  return "The engine returned nothing — it is most likely restarting. Try that again in a few seconds.";
}

std::string engine_error_text(std::string_view model) {
  return fmt::format(
      "The chat model{} isn't responding right now. Open Models (dashboard.html?tab=models) to check it's "
      "loaded/healthy.",
      named_model(model));
}

std::string time_limit_text(std::string_view model, std::chrono::seconds limit) {
  return fmt::format(
      "The chat model{} did not reply within {}s — the GPU it runs on is likely busy with a running Operator "
      "build. Cancel/await that Operator (or run it on a different GPU), then retry.",
      named_model(model), limit.count());
}

json conservative_intent_fallback(std::string_view reason) {
  return json{{"confidence", 0.0},
              {"intent", "chat"},
              {"reason", std::string(reason)},
              {"source", "server_conservative_fallback"}};
}

asio::awaitable<http::Response> post_plain_chat(http::Request& request, server::AppState& state,
                                                std::shared_ptr<const ChatRouteServices> services) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  json body = std::get<json>(std::move(parsed));
  // The token's grant is read (and its expiry slid) on the blocking pool, never on an io thread.
  bool from_peer = false;
  if (body.is_object() && server::auth::bearer_token_text(request.headers)) {
    auto check = [&state, &request] { return peer_credential(state, request); };
    from_peer = co_await server::run_blocking_work(state, std::move(check));
  }
  if (from_peer) {
    http::Response answer = co_await peer_model_answer(state, body, *services);
    co_return answer;
  }
  if (!server::auth::require_device_user(state, request)) co_return empty_refusal(401);

  services->ensure_chat_lane_running(state, kChatTurnReason);
  const int64_t started_ms = unix_now_ms();
  const std::string model(text::trim(string_member(body, "model").value_or(std::string())));
  json messages = json::array();
  if (auto it = body.find("messages"); it != body.end() && it->is_array()) {
    // A provider sentence's key leaves the messages before a command, a model or the stored turn
    // reads them (the body travels on with the completion too): it waits for the run that adds
    // the provider, which stores it sealed.
    operator_::operator_state(state).held_provider_keys.take_keys_out_of_messages(request.context.account_id,
                                                                                  *it);
    messages = *it;
  }

  if (services->run_chat_slash_command) {
    const std::optional<std::string> last = sivo::chat::last_user_text(messages);
    if (const std::string text = last ? std::string(text::trim(*last)) : std::string(); !text.empty()) {
      std::optional<std::string> reply =
          co_await services->run_chat_slash_command(state, request.context, text);
      if (reply) {
        std::string label = model;
        if (label.empty()) label = co_await services->resolve_active_model(state);
        co_return json_answer(200, reply_shape(std::move(*reply), std::move(label)));
      }
    }
  }

  const std::chrono::seconds limit = services->chat_reply_budget();
  const std::shared_ptr<void> in_flight = services->register_inflight_chat_turn(state);
  const CompletionRequest completion{std::move(messages), model, started_ms, body};
  TimedReply outcome = co_await complete_within(state, request.context, *services, completion, limit);
  if (std::holds_alternative<std::monostate>(outcome))
    co_return json_answer(200, failure_shape(time_limit_text(model, limit)));
  Result<ChatReply>& reply = std::get<Result<ChatReply>>(outcome);
  if (!reply) co_return json_answer(200, failure_shape(engine_error_text(model)));
  if (text::trim(reply->text).empty()) co_return json_answer(200, failure_shape(empty_reply_text()));
  co_return json_answer(200, reply_shape(std::move(reply->text), std::move(reply->model)));
}

asio::awaitable<http::Response> post_chat_admit(http::Request& request, server::AppState& state,
                                                std::shared_ptr<const ChatRouteServices> services) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const bool is_object = body.is_object();
  const int64_t conversation_id = is_object ? integer_member(body, "conversation_id") : 0;
  const std::string client_id = is_object ? first_or_fallback(body, "request_id", "client_message_id") : "";
  // A provider sentence's key never reaches the stored message: it waits for the run that adds
  // the provider, which stores it sealed.
  const std::string content = operator_::operator_state(state).held_provider_keys.take_key_out(
      request.context.account_id, is_object ? first_or_fallback(body, "content", "text") : "");
  const std::optional<std::string> attachments = is_object ? attachments_text(body) : std::nullopt;

  auto admit = [&] {
    return services->admit_chat_turn(
        *state.database, request.context, conversation_id, client_id, content,
        attachments ? std::optional<std::string_view>(*attachments) : std::nullopt);
  };
  Result<AdmittedTurn> admitted = co_await server::run_blocking_work(state, admit);
  if (!admitted) co_return json_answer(200, json{{"error", admitted.error().message}});
  co_return json_answer(200, json{{"conversation_id", admitted->conversation_id},
                                  {"duplicate", admitted->duplicate},
                                  {"ok", true},
                                  {"turn_id", admitted->turn_id},
                                  {"user_message_id", admitted->user_message_id}});
}

asio::awaitable<http::Response> post_chat_prewarm(http::Request& request, server::AppState& state,
                                                  std::shared_ptr<const ChatRouteServices> services) {
  if (!server::auth::require_device_user(state, request)) co_return empty_refusal(401);
  services->note_frontdesk_turn(state);
  services->ensure_chat_lane_running(state, kComposerTypingReason);
  co_return empty_refusal(204);
}

asio::awaitable<http::Response> post_intent_preflight(http::Request& request, server::AppState& state,
                                                      std::shared_ptr<const ChatRouteServices> services) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  if (services->classify_message_intent) {
    json intent = co_await services->classify_message_intent(state, body);
    co_return json_answer(200, intent);
  }
  // Without a classifier the route answers as the classifier does when its lane fails.
  const std::string text = body.is_object() ? string_member(body, "text").value_or(std::string()) : "";
  co_return json_answer(200, text::trim(text).empty()
                                 ? conservative_intent_fallback("empty text")
                                 : conservative_intent_fallback(
                                       "semantic preflight failed: no intent classifier is installed"));
}

server::RouteTable plain_chat_routes(std::shared_ptr<const ChatRouteServices> services) {
  auto bind = [services](auto handler) -> server::RouteHandler {
    return [services, handler](http::Request& request, server::AppState& state) {
      return handler(request, state, services);
    };
  };
  return {
      // A paired device's peer token is admitted too, and gets a plain model answer.
      {.method = "POST", .path = "/api/chat", .handler = bind(post_plain_chat), .access = server::RouteAccess::peer},
      {.method = "POST", .path = "/api/chat/admit", .handler = bind(post_chat_admit)},
      {.method = "POST", .path = "/api/chat/prewarm", .handler = bind(post_chat_prewarm)},
      {.method = "POST", .path = "/api/intent/preflight", .handler = bind(post_intent_preflight)},
  };
}

}  // namespace sivo::api::chat
