#include "api/device/routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/device/device_texts.h"
#include "api/device/phone_policy.h"
#include "chat/context/request_shaping.h"
#include "chat/decide/decision_call.h"
#include "chat/decide/node_semantic_read.h"
#include "chat/local/local_answer.h"
#include "chat/turn/device_routing.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/auth/local_key.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"
#include "server/client_address.h"

namespace sivo::api::device {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using server::AppState;
using server::RouteAccess;

// A member as trimmed text; missing, not a string or blank is none.
std::optional<std::string> trimmed_member(const json& body, std::string_view key) {
  auto v = common::string_member(body, key);
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

std::variant<json, http::Response> body_of(const http::Request& request) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  return std::get<json>(std::move(parsed));
}

awaitable<chat::DecisionLanes> decision_lanes(AppState& state) {
  AppState* app = &state;
  auto gather = [app] { return chat::node_decision_lanes(*app); };
  co_return co_await server::run_blocking_work(state, gather);
}

awaitable<http::Response> post_intent(http::Request& request, AppState& state) {
  auto parsed = body_of(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const json none{{"action", nullptr}};
  const std::string message(text::trim(common::string_member(body, "text").value_or("")));
  std::vector<std::string> offered;
  if (body.is_object() && body.contains("actions") && body["actions"].is_array())
    for (const json& a : body["actions"])
      if (a.is_string()) offered.push_back(a.get<std::string>());
  if (message.empty() || offered.empty()) co_return common::json_answer(none);
  if (message_carries_link(message)) {
    log::out("[DeviceIntent] none: the message carries a link, and a link is something to read or watch");
    co_return common::json_answer(none);
  }
  if (chat::mentions_file_path(message)) {
    log::out("[DeviceIntent] none: the message is work, not a device action");
    co_return common::json_answer(none);
  }
  const chat::DecisionLanes lanes = co_await decision_lanes(state);
  auto asking = chat::ask_lane_for_decision(lanes, intent_schema(offered), intent_messages(message, offered), 40,
                                            state.lanes->ports.main);
  const Result<std::string> reply = co_await std::move(asking);
  if (!reply) {
    log::out("[DeviceIntent] lane failed (" + reply.error().message + ")");
    co_return common::json_answer(none);
  }
  const std::optional<std::string> pick = pick_offered_action(*reply, offered);
  log::out(fmt::format("[DeviceIntent] {} for: {}", pick ? "Some(\"" + *pick + "\")" : std::string("None"),
                       text::utf8_prefix_chars(message, 60)));
  co_return common::json_answer(pick ? json{{"action", *pick}} : none);
}

awaitable<http::Response> post_decide(http::Request& request, AppState& state) {
  auto parsed = body_of(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::optional<std::string> prompt = trimmed_member(body, "prompt");
  if (!prompt) co_return common::json_answer(json{{"error", "no prompt"}});
  chat::DirectRequest direct;
  direct.url = chat::loopback_url(state.lanes->ports.main) +
               std::string(lanes::engine_chat_path(lanes::EngineDialect::openai));
  direct.body = phone_action_request(*prompt);
  direct.attempts = 2;
  direct.timeout = std::chrono::seconds(60);
  const chat::LocalReach reach{.http = *state.http_client,
                               .api_keys = &state.lanes->api_keys,
                               .gated = {&state.lanes->turn_gates, state.lanes->ports.main}};
  auto pending = chat::answer_with_local_llama(reach, std::move(direct));
  const Result<std::string> reply = co_await std::move(pending);
  if (!reply) co_return common::json_answer(json{{"error", "engine call failed: " + reply.error().message}});
  const std::string trimmed(text::trim(*reply));
  auto action = parse_json(trimmed);
  if (!action)
    co_return common::json_answer(json{{"error", "the engine did not return an action"},
                                       {"raw", text::utf8_prefix_chars(trimmed, 200)}});
  co_return common::json_answer(json{{"action", std::move(*action)}});
}

awaitable<http::Response> post_action_result(http::Request& request, AppState& state) {
  auto parsed = body_of(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::optional<std::string> action = trimmed_member(body, "action");
  if (!action) co_return common::json_answer(json{{"ok", false}, {"said", nullptr}});
  int64_t cid = 0;
  if (body.contains("cid") && body["cid"].is_number_integer()) cid = body["cid"].get<int64_t>();
  const json result = body.contains("result") ? body["result"] : json(nullptr);
  const std::string result_text = dump_json(result);
  const chat::DeviceAction call{.action = *action,
                                .target = trimmed_member(body, "target"),
                                .argument = trimmed_member(body, "argument")};
  std::string facts = chat::describe_ability_call(call, call.target.value_or("this device")) +
                      "\nresult, as the device reported it: " + text::utf8_prefix_chars(result_text, 1400);

  // The conversation is read and written only when it is the caller's own: a report names its
  // conversation by number, and any account could otherwise read another's last words into the
  // model or write a sentence into another's history.
  const RequestContext ctx = request.context;
  db::Database* database = state.database.get();
  auto owned = [database, ctx, cid] {
    if (!database || cid < 1) return false;
    const Result<bool> mine = db::conversation_belongs_to_account(*database, &ctx, cid);
    return mine && *mine;
  };
  const bool own_conversation = co_await server::run_blocking_work(state, owned);
  std::string person = trimmed_member(body, "text").value_or("");
  if (!trimmed_member(body, "text") && own_conversation) {
    auto read = [database, cid] { return db::recent_messages(*database, cid, 6); };
    const Result<json> recent = co_await server::run_blocking_work(state, read);
    if (recent) person = newest_user_content(*recent);
  }

  const chat::DecisionLanes lanes = co_await decision_lanes(state);
  chat::DecisionRequest ask{.messages = closing_messages(facts, person),
                            .schema = closing_schema(),
                            .max_tokens = 90,
                            .port = state.lanes->ports.main};
  auto asking = chat::call_decision_lane(lanes, std::move(ask));
  const Result<std::string> reply = co_await std::move(asking);
  std::optional<std::string> said;
  if (!reply)
    log::out("[DeviceAction] no closing sentence written (" + reply.error().message + ")");
  else
    said = closing_sentence(*reply);
  log::out(fmt::format("[DeviceAction] {} reported {} -> {}", *action, text::utf8_prefix_chars(result_text, 120),
                       said ? "Some(\"" + *said + "\")" : std::string("None")));
  if (said && own_conversation) {
    const std::string sentence = *said;
    auto store = [database, cid, sentence] {
      (void)db::append_chat_message_row(*database, cid, "assistant", sentence, std::nullopt);
    };
    co_await server::run_blocking_work(state, store);
  } else if (said && cid > 0) {
    log::out(fmt::format("[DeviceAction] conversation {} is not the caller's: the sentence is not stored", cid));
  }
  co_return common::json_answer(json{{"ok", true}, {"said", said ? json(*said) : json(nullptr)}});
}

awaitable<http::Response> get_phone_policy(http::Request& request, AppState& state) {
  json policy = build_phone_interaction_policy(request.query);
  // Only the owner's own machine keeps the presence record current: the route answers anyone,
  // and a page or another device could otherwise tell the daemon the phone is asleep or awake.
  const bool local_owner = server::auth::is_local_owner_request(request, state.local_key) ||
                           (server::is_local_unforwarded_request(request.peer, request.headers) &&
                            server::auth::is_owner_request(server::auth::TokenKeys(state), request));
  if (local_owner) {
    const server::PhonePresenceState next =
        presence_from_policy(policy, static_cast<uint64_t>(std::max<int64_t>(0, unix_seconds(state.auth.clock->system_now()))));
    state.presence.write([&](server::PhonePresenceState& p) { p = next; });
  }
  co_return common::json_answer(policy);
}

}  // namespace

server::RouteTable routes() {
  return {
      {.method = "POST", .path = "/api/intent/device", .handler = post_intent, .access = RouteAccess::token},
      {.method = "POST",
       .path = "/api/device/decide",
       .handler = post_decide,
       .access = RouteAccess::owner_sign_in},
      {.method = "POST",
       .path = "/api/device_action_result",
       .handler = post_action_result,
       .access = RouteAccess::token},
      {.method = "GET",
       .path = "/api/interaction/phone-policy",
       .handler = get_phone_policy,
       .access = RouteAccess::public_},
  };
}

}  // namespace sivo::api::device
