#include "api/family_deps.h"

#include "lanes/lane_runtime_state.h"
#include "providers/app_provider_runtime.h"
#include "server/app_state.h"

namespace sivo::api {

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
          .started = state.started};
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
