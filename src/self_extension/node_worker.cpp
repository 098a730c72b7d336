#include "self_extension/node_worker.h"

#include <mutex>

#include "chat/tools/capability_gap.h"
#include "core/private_temp.h"
#include "lanes/lane_runtime_state.h"
#include "operator/door/run.h"
#include "server/app_state.h"

namespace sivo::self_extension {

WorkerServices node_worker_services(server::AppState& state, const Env& env) {
  WorkerServices s;
  s.db = state.database.get();
  s.env = &env;
  s.clock = state.auth.clock;
  s.host.env = &env;
  s.host.account_id = 1;
  if (state.database && !state.database->is_in_memory()) {
    const std::filesystem::path data_dir = std::filesystem::path(state.database->path()).parent_path();
    if (auto root = ensure_private_temp_root(data_dir)) s.host.temp_root = *root;
    operator_::OperatorState& ops = operator_::operator_state(state);
    std::lock_guard lock(ops.sandbox_mutex);
    if (!ops.sandbox)
      ops.sandbox =
          std::make_unique<sandbox::ShellSandbox>(env, data_dir, std::string(env.get("HOME").value_or("")));
    s.host.sandbox = ops.sandbox.get();
  }
  s.builder.http = state.http_client.get();
  s.builder.keys = state.lanes ? &state.lanes->api_keys : nullptr;
  const auto port = env::clamped_int(env, "SIVO_SELF_EXTENSION_BUILDER_PORT", 0, 0, 65535);
  s.builder.port =
      port > 0 ? static_cast<uint16_t>(port) : (state.lanes ? state.lanes->ports.operator_lane : 0);
  if (state.lanes) s.builder.gated = lanes::GatedPort{&state.lanes->turn_gates, state.lanes->ports.main};
  s.tools_folder = chat::tools::built_tools_folder(env);
  return s;
}

nlohmann::json run_node_self_extension_tick(server::AppState& state, const Env& env) {
  using nlohmann::json;
  if (!state.database) return json{{"ran", false}, {"reason", "database unavailable"}};
  std::unique_lock lock(state.self_extension_tick, std::try_to_lock);
  if (!lock.owns_lock()) return json{{"ran", false}, {"reason", "a tick is already running"}};
  const WorkerServices services = node_worker_services(state, env);
  const std::optional<SelfExtensionAttempt> attempt = run_self_extension_tick(services);
  if (!attempt) return json{{"ran", false}};
  return json{{"ran", true}, {"attempt", attempt_json(*attempt)}};
}

}  // namespace sivo::self_extension
