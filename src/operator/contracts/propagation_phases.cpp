// The propagation checks as rows of the contract frame: their doors filled from the frame's run.
#include <algorithm>

#include "operator/contracts/config_intent.h"
#include "operator/contracts/contract_run.h"
#include "operator/contracts/propagation.h"
#include "operator/contracts/python_run.h"
#include "operator/run/build_support.h"
#include "server/blocking_work.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;

namespace {

PropagationDoors doors_of(ContractRun& run) {
  PropagationDoors doors;
  doors.label = [&run](std::string text) { run.label(std::move(text)); };
  doors.fix = [&run](fs::path file, std::string instruction,
                     std::optional<std::chrono::seconds> limit) -> boost::asio::awaitable<void> {
    // Without a limit of its own the re-drive is bounded by what is left of the checks' budget.
    const auto bound = limit ? *limit : std::chrono::duration_cast<std::chrono::seconds>(run.remaining());
    auto redriving = redrive_file(run, std::move(instruction), std::move(file), bound);
    co_await std::move(redriving);
  };
  doors.compile = [&run](fs::path file) -> boost::asio::awaitable<std::string> {
    auto checking = run_py_compile_check(run, std::move(file));
    co_return co_await std::move(checking);
  };
  doors.stopped = [&run] { return run.stopped(); };
  return doors;
}

}  // namespace

bool asks_cross_file_rename(const ContractRun& run) {
  return run.code_task && !run.result.files_changed.empty() && request_asks_cross_file_rename(run.core_request());
}

boost::asio::awaitable<void> check_cross_file_rename(ContractRun& run) {
  auto passing = propagate_cross_file_rename(run.result.files_changed, doors_of(run));
  run.another_round = co_await std::move(passing);
}

boost::asio::awaitable<void> check_config_intent(ContractRun& run) {
  const std::string request = run.core_request();
  std::vector<std::string> files = run.result.files_changed;
  auto checking = [request, &files] { return run_config_intent_check(request, files); };
  auto checked = server::run_blocking_work(run.state, std::move(checking));
  const std::optional<std::string> label = co_await std::move(checked);
  if (!label) co_return;
  run.result.files_changed = std::move(files);
  run.label(*label);
}

boost::asio::awaitable<void> check_rate_change(ContractRun& run) {
  if (!check_rate_change_contract(run.core_request())) co_return;
  auto propagating =
      propagate_rate_change(run.core_request(), work_folder(run), run.result.files_changed, doors_of(run));
  run.contract_met = co_await std::move(propagating);
}

}  // namespace sivo::operator_::contracts
