#include "operator/contracts/node_propagation.h"

#include <filesystem>

#include "core/text.h"
#include "operator/builder/python_project/sandboxed_python.h"
#include "operator/contracts/config_intent.h"
#include "operator/contracts/propagation.h"
#include "operator/run/build_support.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;

namespace {

// The folder the run worked in: its worktree, else its project folder, else the folder of its
// first changed file.
std::optional<fs::path> run_work_folder(const RunContext& run, const std::vector<std::string>& files_changed) {
  std::error_code ec;
  if (run.worktree && fs::is_directory(run.worktree->folder, ec)) return run.worktree->folder;
  if (!run.project_folder.empty() && fs::is_directory(run.project_folder, ec)) return run.project_folder;
  for (const std::string& f : files_changed)
    if (fs::path(f).has_parent_path() && fs::is_directory(fs::path(f).parent_path(), ec))
      return fs::path(f).parent_path();
  return std::nullopt;
}

}  // namespace

PropagationDoors node_propagation_doors(server::AppState& state, std::shared_ptr<RunContext> run, RunModel how) {
  PropagationDoors doors;
  doors.label = [run](std::string label) {
    emit_operator_event(run.get(), {{"type", "op_thinking"}, {"label", std::move(label)}});
  };
  doors.fix = [&state, run, how](std::string path,
                                 std::string instruction) -> boost::asio::awaitable<SingleFileFixOutcome> {
    std::shared_ptr<OperatorServices> services = operator_services(state);
    if (!services->fix_single_file)
      co_return SingleFileFixOutcome{.ok = false, .message = "this node has no one-file fix", .changed = {}};
    SingleFileFixRequest ask{.run = run,
                             .instruction = std::move(instruction),
                             .path = std::move(path),
                             .model = how.model,
                             .model_port = how.model_port,
                             .server_port = how.server_port};
    auto fixing = services->fix_single_file->fix_single_file(state, std::move(ask));
    co_return co_await std::move(fixing);
  };
  doors.compile = [&state, run](fs::path file) -> boost::asio::awaitable<std::string> {
    auto compiling = builder::python_project::compile_written_python(state, run, std::move(file));
    co_return co_await std::move(compiling);
  };
  doors.cancelled = [run] { return run->is_cancelled(); };
  return doors;
}

void apply_verified_line(OperatorResult& result, std::string_view line) {
  const std::string& s = result.status;
  if (s != "error" && s != "needs-input" && s != "incomplete" && s != "timeout") return;
  result.status = "done";
  result.summary = std::string(line) + "\n\n" + std::string(text::trim(result.summary));
}

boost::asio::awaitable<void> cross_file_phase(server::AppState& state, std::shared_ptr<RunContext> run,
                                              RunModel how, OperatorResult& result) {
  if (result.files_changed.empty() || !is_code_task(run->core_request, run->request_read()) ||
      !request_asks_cross_file_rename(run->core_request))
    co_return;
  auto propagating = propagate_cross_file_rename(result.files_changed, node_propagation_doors(state, run, how));
  co_await std::move(propagating);
}

boost::asio::awaitable<void> config_intent_phase(server::AppState& state, std::shared_ptr<RunContext> run,
                                                 OperatorResult& result) {
  const std::string request = run->core_request;
  std::vector<std::string> files = result.files_changed;
  auto checking = [request, &files] { return run_config_intent_check(request, files); };
  auto checked = server::run_blocking_work(state, std::move(checking));
  const std::optional<std::string> label = co_await std::move(checked);
  if (!label) co_return;
  result.files_changed = std::move(files);
  emit_operator_event(run.get(), {{"type", "op_thinking"}, {"label", *label}});
}

boost::asio::awaitable<void> rate_change_phase(server::AppState& state, std::shared_ptr<RunContext> run,
                                               RunModel how, OperatorResult& result) {
  if (!check_rate_change_contract(run->core_request)) co_return;
  auto propagating = propagate_rate_change(run->core_request, run_work_folder(*run, result.files_changed),
                                           result.files_changed, node_propagation_doors(state, run, how));
  if (co_await std::move(propagating)) apply_verified_line(result, kRateVerifiedLine);
}

}  // namespace sivo::operator_::contracts
