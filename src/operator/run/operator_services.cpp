#include "operator/run/operator_services.h"

#include "operator/run/run_notes.h"
#include "operator/text/artifact_request_check.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

Clock& NodeReach::clock() const { return auth ? *auth->clock : SystemClock::instance(); }

const std::atomic<http::BlockingPool*>& NodeReach::pool_slot() const {
  static const std::atomic<http::BlockingPool*> none{nullptr};
  return pool ? *pool : none;
}

NodeReach node_reach(server::AppState& state) {
  return NodeReach{.database_slot = &state.database,
                   .auth = &state.auth,
                   .pool = &server::blocking_pool_of(state),
                   .http_slot = &state.http_client,
                   .lanes = state.lanes.get(),
                   .runs = &operator_runs(state),
                   .operator_state_slot = &state.operator_state,
                   .token_secret = &state.jwt_secret};
}

OperatorServices default_operator_services() {
  OperatorServices services;
  services.models = std::make_shared<LaneModelChoice>();
  // What a run learns is kept in the node's memory store, for later runs.
  services.stores = std::make_shared<MemoryRunStores>();
  return services;
}

namespace {

// The table reaches the node it is installed in.
std::shared_ptr<OperatorServices> bound_to(server::AppState& state, OperatorServices services) {
  services.node = node_reach(state);
  services.node.env = services.env;
  return std::make_shared<OperatorServices>(std::move(services));
}

}  // namespace

std::shared_ptr<OperatorServices> operator_services(server::AppState& state) {
  return state.operator_services.write([&state](std::shared_ptr<OperatorServices>& held) {
    if (!held) held = bound_to(state, default_operator_services());
    return held;
  });
}

const Env& operator_env(server::AppState& state) { return operator_services(state)->environment(); }

void install_operator_services(server::AppState& state, OperatorServices services) {
  auto installed = bound_to(state, std::move(services));
  state.operator_services.write(
      [&](std::shared_ptr<OperatorServices>& held) { held = std::move(installed); });
}

OperatorRuns& operator_runs(server::AppState& state) {
  return *state.operator_runs.write([](std::shared_ptr<OperatorRuns>& held) {
    if (!held) held = std::make_shared<OperatorRuns>();
    return held;
  });
}

std::optional<std::filesystem::path> current_run_notes_path(OperatorRuns& runs, const RunContext& run) {
  std::lock_guard lock(runs.mutex);
  auto it = runs.notes_paths.find(run.run_id);
  if (it == runs.notes_paths.end()) return std::nullopt;
  return it->second;
}

void RunPageHandles::published(const std::filesystem::path& page) {
  if (run_) record_file_handle(runs_.evidence, run_->run_id, page.string(), current_run_notes_path(runs_, *run_));
}

void record_run_written_file(OperatorRuns& runs, const RunContext& run, const std::string& path, bool first) {
  const RunContext& owner = owning_run(run);
  const std::optional<std::filesystem::path> notes = current_run_notes_path(runs, owner);
  record_file_handle(runs.evidence, owner.run_id, path, notes);
  if (first && notes) append_run_note(*notes, "done", "wrote " + path);
}

}  // namespace sivo::operator_
