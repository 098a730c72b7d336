#include "chat/decide/node_semantic_read.h"

#include <functional>
#include <memory>

#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "core/request_context.h"
#include "db/settings_store.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/work_admission.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The chat lane's answer through the node's background-call scheduler, with the short limit a
// decision read can spare; none when the scheduler stands down or the call fails.
asio::awaitable<std::optional<std::string>> main_lane_background_read(server::AppState* state, json messages) {
  std::shared_ptr<lanes::WorkAdmission> admission = chat_state(*state).work_admission(*state);
  const uint16_t port = state->lanes->ports.main;
  // Without a chat lane the scheduler answers a placeholder text, which is no reading of the turn.
  if (port == 0) co_return std::nullopt;
  std::shared_ptr<HttpClient> http = state->http_client;
  std::function<std::optional<std::string>()> call = [admission, http, port, messages = std::move(messages)] {
    context::MessageList list;
    if (messages.is_array()) list.assign(messages.begin(), messages.end());
    Result<std::string> reply = admission->schedule_background_call(*http, list, 0.0, std::nullopt, port,
                                                                    std::chrono::milliseconds(280));
    return reply ? std::optional<std::string>(std::move(*reply)) : std::nullopt;
  };
  auto calling = server::run_blocking_work(*state, std::move(call));
  std::optional<std::string> answer = co_await std::move(calling);
  co_return answer;
}

}  // namespace

DecisionLanes node_decision_lanes(server::AppState& state) {
  plan_chat_slots(state);
  auto slots = chat_lane_slots(state);
  return DecisionLanes::for_state(state, &slots->plan);
}

SemanticReadServices semantic_read_services(server::AppState& state) {
  const uint32_t slot_count = plan_chat_slots(state);
  auto slots = chat_lane_slots(state);
  SemanticReadServices services{.lanes = DecisionLanes::for_state(state, &slots->plan)};
  services.chat_slot_count = [slot_count] { return slot_count; };
  services.chat_lane_kv_unified = slots->kv && slots->kv->engine_kv_unified();
  std::shared_ptr<db::Database> database = state.database;
  services.read_setting = [database](std::string_view key) -> std::optional<std::string> {
    if (!database) return std::nullopt;
    return db::get_setting(*database, nullptr, kOwnerAccountId, key);
  };
  // The sibling a read would move to is probed here, off the io threads, once per read.
  const SiblingLane sibling = select_decision_lane_port(services.lanes, state.lanes->ports.main);
  bool sibling_healthy = false;
  if (sibling.usable && services.chat_lane_kv_unified)
    sibling_healthy = lanes::probe_loopback_health(state.lanes->api_keys, state.lanes->port_holds, sibling.port,
                                                   state.http_client->clock());
  services.lane_healthy = [sibling, sibling_healthy](uint16_t port) {
    return port == sibling.port && sibling_healthy;
  };
  services.no_lane_logged = &chat_state(state).semantic_no_lane_logged;
  server::AppState* node = &state;
  services.background_call = [node](json messages) { return main_lane_background_read(node, std::move(messages)); };
  return services;
}

asio::awaitable<SemanticReadOutcome> run_node_semantic_read(server::AppState& state, SemanticReadRequest request) {
  std::function<SemanticReadServices()> gather = [&state] { return semantic_read_services(state); };
  auto gathering = server::run_blocking_work(state, std::move(gather));
  SemanticReadServices services = co_await std::move(gathering);
  auto read = run_semantic_decision_read(services, std::move(request));
  SemanticReadOutcome outcome = co_await std::move(read);
  co_return outcome;
}

asio::awaitable<SemanticReadOutcome> await_semantic_lane_read(server::AppState& state, json messages,
                                                              uint32_t max_tokens, uint16_t port) {
  SemanticReadRequest request{
      .messages = std::move(messages), .schema = std::nullopt, .max_tokens = max_tokens, .chat_port = port};
  auto read = run_node_semantic_read(state, std::move(request));
  SemanticReadOutcome outcome = co_await std::move(read);
  co_return outcome;
}

}  // namespace sivo::chat
