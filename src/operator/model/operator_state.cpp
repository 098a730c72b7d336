// The application state's operator values, created on first use.
#include "operator/model/operator_state.h"

#include <filesystem>
#include <functional>

#include "browser/node_browser.h"
#include "core/user_folders.h"
#include "db/database.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"

namespace sivo::operator_ {

namespace {

OperatorState& held_operator_state(server::Guarded<std::shared_ptr<OperatorState>>& slot) {
  return *slot.write([](std::shared_ptr<OperatorState>& held) {
    if (!held) held = std::make_shared<OperatorState>();
    return held;
  });
}

}  // namespace

OperatorState& operator_state(server::AppState& state) { return held_operator_state(state.operator_state); }

OperatorState* operator_state(const NodeReach& node) {
  return node.operator_state_slot ? &held_operator_state(*node.operator_state_slot) : nullptr;
}

std::filesystem::path node_data_dir(const NodeReach& node) {
  const db::Database* database = node.database();
  if (!database || database->is_in_memory()) return {};
  return std::filesystem::path(database->path()).parent_path();
}

namespace {

// The reached node's sandbox, made on first use with `env` and the account HOME `home` the caller
// names; none without a node or a data folder on disk.
sandbox::ShellSandbox* held_sandbox(const NodeReach& node, const Env& env,
                                    const std::function<std::string()>& home) {
  OperatorState* ops = operator_state(node);
  const std::filesystem::path data_dir = node_data_dir(node);
  if (!ops || data_dir.empty()) return nullptr;
  std::lock_guard lock(ops->sandbox_mutex);
  if (!ops->sandbox) ops->sandbox = std::make_unique<sandbox::ShellSandbox>(env, data_dir, home());
  return ops->sandbox.get();
}

}  // namespace

sandbox::ShellSandbox* node_shell_sandbox(const NodeReach& node, const Env& env) {
  return held_sandbox(node, env, [&env] { return home_dir(env).value_or(std::filesystem::path()).string(); });
}

sandbox::ShellSandbox* node_shell_sandbox(const NodeReach& node) {
  if (!node.auth || !node.auth->env) return nullptr;
  const Env& env = *node.auth->env;
  return held_sandbox(node, env, [&env] { return std::string(env.get("HOME").value_or("")); });
}

sandbox::ShellSandbox* node_shell_sandbox(server::AppState& state) {
  return node_shell_sandbox(node_reach(state));
}

size_t cancel_operator_work_for_stop(server::AppState& state) {
  std::vector<std::shared_ptr<RunContext>> live;
  {
    OperatorRuns& runs = operator_runs(state);
    std::lock_guard lock(runs.mutex);
    for (const auto& [key, run] : runs.jobs)
      if (std::shared_ptr<RunContext> held = run.lock()) live.push_back(std::move(held));
  }
  for (const auto& run : live) run->cancel();
  operator_state(state).background_jobs.cancel_running();
  // The browser helper (and the Chromium it drives) does not outlive the node.
  browser::close_node_browser_session(state);
  return live.size();
}

}  // namespace sivo::operator_
