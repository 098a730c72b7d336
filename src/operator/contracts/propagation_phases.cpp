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

// The frame's run behind the doors: its labels, its re-drive of a file, its py_compile check and
// its stop.
class RunDoors final : public PropagationDoors {
 public:
  explicit RunDoors(ContractRun& run) : run_(run) {}

  void label(std::string text) override { run_.label(std::move(text)); }
  boost::asio::awaitable<void> fix(fs::path file, std::string instruction,
                                   std::optional<std::chrono::seconds> limit) override {
    // Without a limit of its own the re-drive is bounded by what is left of the checks' budget.
    const auto bound = limit ? *limit : std::chrono::duration_cast<std::chrono::seconds>(run_.remaining());
    auto redriving = redrive_file(run_, std::move(instruction), std::move(file), bound);
    co_await std::move(redriving);
  }
  boost::asio::awaitable<std::string> compile(fs::path file) override {
    auto checking = run_py_compile_check(run_, std::move(file));
    co_return co_await std::move(checking);
  }
  bool stopped() override { return run_.stopped(); }

 private:
  ContractRun& run_;
};

}  // namespace

bool asks_cross_file_rename(const ContractRun& run) {
  return run.code_task && !run.result.files_changed.empty() && request_asks_cross_file_rename(run.core_request());
}

boost::asio::awaitable<void> check_cross_file_rename(ContractRun& run) {
  RunDoors doors(run);
  auto passing = propagate_cross_file_rename(run.result.files_changed, doors);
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
  RunDoors doors(run);
  auto propagating =
      propagate_rate_change(run.core_request(), work_folder(run), run.result.files_changed, doors);
  run.contract_met = co_await std::move(propagating);
}

}  // namespace sivo::operator_::contracts
