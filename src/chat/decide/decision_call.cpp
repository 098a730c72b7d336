#include "chat/decide/decision_call.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "chat/decide/lane_busy.h"
#include "chat/decide/schema_grammar.h"
#include "chat/state/chat_state.h"
#include "chat/state/engine_turn_wait.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/slot_lease.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;

uint64_t decision_timeout_secs(const Env& env) {
  const std::optional<uint64_t> secs = env::whole_number(env, "SIVO_DECISION_TIMEOUT_SECS");
  return secs && *secs != 0 ? *secs : 6;
}

uint64_t decision_request_limit_secs(std::optional<uint64_t> caller_limit, const Env& env) {
  const uint64_t default_limit = decision_timeout_secs(env);
  return caller_limit ? std::max(*caller_limit, default_limit) : default_limit;
}

uint64_t decision_call_limit_secs(uint32_t max_tokens) {
  return std::min<uint64_t>((uint64_t{max_tokens} + 11) / 12, 26) + 4;
}

DecisionLanes DecisionLanes::for_state(server::AppState& state, const lanes::ChatSlotPlan* plan) {
  DecisionLanes lanes{.reach = LocalReach{.http = *state.http_client, .api_keys = &state.lanes->api_keys}};
  lanes.holds = &state.lanes->port_holds;
  lanes.gates = &state.lanes->turn_gates;
  lanes.main_lane_port = state.lanes->ports.main;
  lanes.lane_up = &chat_state(state).decision_lane_up;
  lanes.lane_lost = &chat_state(state).decision_lane_lost;
  lanes.operator_lane_port =
      state.lanes->ports.operator_lane ? state.lanes->ports.operator_lane : state.lanes->ports.main;
  lanes.decision_lane_port = state.lanes->ports.decision;
  if (plan) {
    lanes.decisions_share_chat_lane = plan->decisions_on_chat_lane();
    const uint32_t slot = plan->decision_slot_id();
    lanes.decision_slot = slot == lanes::kNoDecisionSlot ? -1 : static_cast<int32_t>(slot);
  }
  return lanes;
}

SiblingLane select_decision_lane_port(const DecisionLanes& lanes, uint16_t port) {
  const auto now = lanes.reach.http.clock().steady_now();
  // A held decision lane is passed over while its hold lasts; it stays marked up, so it is asked
  // again once the hold ends.
  if (decision_lane_enabled(*lanes.env) && lanes.lane_up != nullptr && lanes.lane_up->load() &&
      port != lanes.decision_lane_port &&
      (!lanes.holds || !lanes.holds->lane_port_on_hold(lanes.decision_lane_port, now)))
    return {true, lanes.decision_lane_port};
  return {lanes.operator_lane_port != port, lanes.operator_lane_port};
}

asio::awaitable<Result<std::optional<lanes::EngineTurn>>> decision_engine_turn(const DecisionLanes& lanes,
                                                                               uint16_t port,
                                                                               std::string body,
                                                                               Clock::Duration limit) {
  const Clock* clock = &lanes.reach.http.clock();
  const auto until = clock->steady_now() + limit;
  std::function<bool()> give_up = [clock, until] { return clock->steady_now() >= until; };
  auto waiting = await_turn_for_body(lanes::GatedPort{lanes.gates, lanes.main_lane_port}, port, body, {},
                                     std::move(give_up));
  std::optional<lanes::EngineTurn> turn = co_await std::move(waiting);
  if (!turn) co_return fail(fmt::format("main lane {}: its slot stayed busy past the time limit", port));
  if (!turn->held()) co_return std::optional<lanes::EngineTurn>();
  co_return std::move(turn);
}

asio::awaitable<Result<std::expected<HttpResponse, HttpError>>> post_within_engine_turn(
    const DecisionLanes& lanes, uint16_t port, HttpRequest post, Clock::Duration limit) {
  HttpClient& http = lanes.reach.http;
  auto taking = decision_engine_turn(lanes, port, post.body, limit);
  Result<std::optional<lanes::EngineTurn>> turn = co_await std::move(taking);
  if (!turn) co_return fail(turn.error().message);
  auto fetch = fetch_awaitable(http, std::move(post));
  std::expected<HttpResponse, HttpError> response = co_await std::move(fetch);
  if (!response && lanes.holds)
    hold_lane_after_refused_connection(*lanes.holds, port, lanes.main_lane_port, response.error(),
                                       http.clock().steady_now());
  co_return Result<std::expected<HttpResponse, HttpError>>(std::in_place, std::move(response));
}

asio::awaitable<Result<std::string>> post_decision_request(const DecisionLanes& lanes,
                                                           DecisionRequest request,
                                                           std::optional<int32_t> slot) {
  const uint16_t port = request.port;
  HttpClient& http = lanes.reach.http;
  if (lanes.holds && lanes.holds->lane_port_on_hold(port, http.clock().steady_now()))
    co_return fail(fmt::format("main lane {}: lane {} on hold after a refused connection", port, port));

  const uint64_t limit = decision_request_limit_secs(request.time_limit_secs, *lanes.env);

  json body = lanes::engine_chat_body({.model = "local",
                                       .messages = std::move(request.messages),
                                       .temperature = 0.0,
                                       .max_tokens = request.max_tokens,
                                       .thinking_off = true});
  body["response_format"] = {
      {"type", "json_schema"},
      {"json_schema", {{"name", "decision"}, {"strict", true}, {"schema", std::move(request.schema)}}}};
  if (slot) body["id_slot"] = *slot;

  // Named request and awaitable: g++ 12 destroys temporaries of a co_await expression twice.
  const std::chrono::seconds within(std::min<uint64_t>(limit, 1u << 30));
  HttpRequest post = lanes::engine_chat_request(lanes::EngineDialect::openai, lanes.reach.base_url(port),
                                                lanes.reach.api_keys, port, dump_json(body), within);
  auto sending = post_within_engine_turn(lanes, port, std::move(post), within);
  Result<std::expected<HttpResponse, HttpError>> sent = co_await std::move(sending);
  if (!sent) co_return fail(sent.error().message);
  std::expected<HttpResponse, HttpError>& response = *sent;
  if (!response) co_return fail(fmt::format("main lane {}: {}", port, response.error().message));
  const int status = response->head.status;
  if (status < 200 || status > 299) {
    const std::string_view phrase = http_reason_phrase(status);
    co_return fail(phrase.empty() ? fmt::format("main lane {} returned {}", port, status)
                                  : fmt::format("main lane {} returned {} {}", port, status, phrase));
  }
  auto parsed = parse_json(response->body);
  if (!parsed) co_return fail(fmt::format("main lane decode failed: {}", parsed.error().message));
  const json::json_pointer at("/choices/0/message/content");
  std::string content =
      parsed->contains(at) && parsed->at(at).is_string() ? parsed->at(at).get<std::string>() : std::string();
  std::string answer(text::trim(content));
  if (answer.empty()) co_return fail("main lane returned an empty decision");
  co_return answer;
}

asio::awaitable<Result<std::string>> ask_decision_lanes(const DecisionLanes& lanes, DecisionRequest request) {
  const uint16_t port = request.port;
  std::string first_error;
  if (!lanes.decisions_share_chat_lane) {
    first_error = "chat lane has a single slot; asking the sibling instead of evicting its KV";
  } else {
    std::optional<int32_t> slot;
    if (lanes.decision_slot != -1) slot = lanes.decision_slot;
    auto first = post_decision_request(lanes, request, slot);
    Result<std::string> answer = co_await std::move(first);
    if (answer) co_return answer;
    first_error = answer.error().message;
  }

  const SiblingLane sibling =
      lanes.select_sibling ? lanes.select_sibling(port) : select_decision_lane_port(lanes, port);
  if (!sibling.usable) co_return fail(first_error);

  log::out(fmt::format("[Decision] main lane {} could not answer ({}) - asking lane {}", port, first_error,
                       sibling.port));
  DecisionRequest again = std::move(request);
  again.port = sibling.port;
  auto second = post_decision_request(lanes, std::move(again), std::nullopt);
  Result<std::string> answer = co_await std::move(second);
  if (answer) co_return answer;
  const std::string& sibling_error = answer.error().message;
  if (sibling.port == lanes.decision_lane_port && lanes.lane_up != nullptr && lanes.lane_up->load() &&
      (sibling_error.find("on hold") != std::string::npos ||
       sibling_error.find("connect") != std::string::npos)) {
    lanes.lane_up->store(false);
    if (lanes.lane_lost) lanes.lane_lost->store(true);
    log::out(fmt::format(
        "[DecisionLane] lane {} stopped answering ({}) - decisions go to the chat lane until it is back",
        sibling.port, sibling_error));
  }
  co_return fail(fmt::format("{}; lane {} also failed: {}", first_error, sibling.port, sibling_error));
}

asio::awaitable<Result<std::string>> call_decision_lane(const DecisionLanes& lanes, DecisionRequest request) {
  request.time_limit_secs = decision_call_limit_secs(request.max_tokens);
  auto call = ask_decision_lanes(lanes, std::move(request));
  Result<std::string> answer = co_await std::move(call);
  co_return answer;
}

asio::awaitable<Result<std::string>> ask_lane_for_decision(const DecisionLanes& lanes, json schema,
                                                           json messages, uint32_t max_tokens,
                                                           uint16_t port) {
  DecisionRequest request{.time_limit_secs = std::nullopt,
                          .messages = std::move(messages),
                          .schema = std::move(schema),
                          .max_tokens = max_tokens,
                          .port = port};
  auto call = ask_decision_lanes(lanes, std::move(request));
  Result<std::string> answer = co_await std::move(call);
  co_return answer;
}

}  // namespace sivo::chat
