#include "api/family_deps.h"

#include "core/env.h"
#include "chat/context/active_model.h"
#include "chat/state/chat_state.h"
#include "chat/state/chat_turn_state.h"
#include "lanes/lane_runtime_state.h"
#include "operator/operator_state.h"
#include "providers/app_provider_runtime.h"
#include "server/app_state.h"

namespace sivo::api {
namespace {

health::TurnCounters health_turn_counters(server::AppState& state) {
  const sivo::chat::InflightTurnRegistry& inflight = sivo::chat::chat_state(state).turns->inflight;
  health::TurnCounters c;
  c.frontdesk_turns = inflight.frontdesk_turns();
  c.frontdesk_last_ms = static_cast<int64_t>(inflight.frontdesk_last_ms());
  c.turns_arrived_ready = inflight.turns_arrived_ready();
  c.turns_arrived_not_ready = inflight.turns_arrived_not_ready();
  for (const sivo::lanes::InflightTurn& turn : inflight.inflight_turns()) {
    ++(turn.backend == sivo::lanes::ModelBackend::provider ? c.foreground_turns_provider
                                                           : c.foreground_turns_local);
    if (turn.awaiting_first_token) ++c.turns_awaiting_first_token;
  }
  return c;
}

}  // namespace

accounts::AccountsDeps accounts_deps(server::AppState& state) {
  return {.database = state.database.get(),
          .auth = state.auth,
          .jwt_secret = state.jwt_secret,
          .local_key = state.local_key,
          .blocking_pool = state.blocking_pool,
          .http_client = state.http_client,
          .finder_port = state.service_ports.discovery_finder,
          .device_name = state.device_name};
}

files::FilesDeps files_deps(server::AppState& state) {
  return {.undo = &operator_::operator_state(state).undo,
          .workspace_roots = state.workspace_roots,
          .home = ProcessEnv::instance().get("HOME").value_or(""),
          .blocking_pool = &state.blocking_pool};
}

memory::MemoryDeps memory_deps(server::AppState& state) {
  return {.database = state.database.get(), .device_id = state.device_id};
}

chat::ChatDeps chat_deps(server::AppState& state) {
  return {.database = state.database.get(), .device_id = state.device_id};
}

models::LaneReadingDeps lane_reading_deps(server::AppState& state) {
  return {
      .main_lane_port = state.lanes->ports.main,
      .operator_lane_port = state.lanes->ports.operator_lane,
      .http_client = state.http_client,
      .blocking_pool = state.blocking_pool,
      .loaded_model_cache = state.loaded_model_cache,
      .api_keys = std::shared_ptr<const lanes::LaneApiKeys>(state.lanes, &state.lanes->api_keys),
      .port_holds = std::shared_ptr<lanes::PortHolds>(state.lanes, &state.lanes->port_holds),
      .supervisor = std::shared_ptr<const lanes::LaneSupervisorSlot>(state.lanes, &state.lanes->supervisor)};
}

models::ModelsDeps models_deps(server::AppState& state) {
  return {.lanes = lane_reading_deps(state),
          .database = state.database.get(),
          .readiness = state.lanes->readiness,
          .last_turn_context_window = state.last_turn_context_window,
          .start_time_ms = state.start_time_ms,
          .keys = server::auth::TokenKeys(state)};
}

health::HealthDeps health_deps(server::AppState& state) {
  return {.lanes = lane_reading_deps(state),
          .database = state.database.get(),
          .readiness = state.lanes->readiness,
          .device_id = state.device_id,
          .device_name = state.device_name,
          .port = state.port,
          .start_time_ms = state.start_time_ms,
          .started = state.started,
          .preamble_warm = state.preamble_warm,
          .preamble_warm_finished = state.preamble_warm_finished,
          .turn_counters = [&state] { return health_turn_counters(state); },
          .resolve_active_model = [&state] { return sivo::chat::resolve_active_model(state); }};
}

pages::PagesDeps pages_deps(server::AppState& state, pages::PageFolders folders) {
  return {.folders = std::move(folders),
          .blocking_pool = state.blocking_pool,
          .page_cache = std::make_shared<pages::UiPageCache>()};
}

providers::ProvidersDeps providers_deps(server::AppState& state, providers::ProviderTestCall test_call) {
  return {.database = state.database.get(),
          .main_lane_port = state.lanes->ports.main,
          .http_client = state.http_client,
          .keys = server::auth::TokenKeys(state),
          .open_vault = [&state] { return sivo::providers::provider_key_vault(state); },
          .test_call = std::move(test_call)};
}

}  // namespace sivo::api
