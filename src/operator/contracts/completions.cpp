#include "operator/contracts/completions.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "operator/contracts/python_run.h"
#include "operator/contracts/rate_change.h"
#include "operator/contracts/route_contract.h"
#include "operator/contracts/route_phase.h"
#include "operator/run/dispatch.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;

namespace {

// Writes back every kept file whose bytes changed since it was kept.
void restore_changed(const std::vector<KeptFile>& kept) {
  for (const KeptFile& file : kept)
    if (read_text_file(file.path) != file.bytes && !restore_file(file))
      log::err("[Operator] rate change: could not write back " + file.path.string());
}

// The run's own py_compile check of a file.
class RunCompile final : public CompileCheck {
 public:
  explicit RunCompile(ContractRun& run) : run_(run) {}
  boost::asio::awaitable<std::string> compile(fs::path file) override {
    auto checking = run_py_compile_check(run_, std::move(file));
    co_return co_await std::move(checking);
  }

 private:
  ContractRun& run_;
};

}  // namespace

boost::asio::awaitable<bool> complete_route_contract_task(ContractRun& run, fs::path folder) {
  const std::optional<RouteContract> contract = check_route_contract(run.core_request());
  if (!contract) co_return false;
  auto establishing = establish_route_contract(run, *contract, folder);
  co_return co_await std::move(establishing);
}

boost::asio::awaitable<bool> complete_rate_change_task(ContractRun& run, fs::path folder) {
  const std::optional<RateChange> change = check_rate_change_contract(run.core_request());
  if (!change) co_return false;
  const std::vector<fs::path> files = walk_rate_files(folder);
  std::vector<KeptFile> kept;
  for (const fs::path& file : files) kept.push_back(keep_file(file));

  const RateRewriteRule to_new = rate_rewrite_rule(*change);
  std::vector<fs::path> touched;
  for (const KeptFile& file : kept) {
    if (!file.bytes || !text::is_valid_utf8(*file.bytes)) continue;
    const std::optional<std::string> rewritten = rewrite_rate_literals(*file.bytes, to_new);
    if (!rewritten) continue;
    if (!write_text_file(file.path, *rewritten)) {
      restore_changed(kept);
      co_return false;
    }
    touched.push_back(file.path);
  }
  const std::string old_rate = format_rate_value(change->old_rate);
  const std::string new_rate = format_rate_value(change->new_rate);
  if (!touched.empty())
    run.label(fmt::format("Rate change: rewrote the {}% rate to {}% in {} file(s) without the model.", old_rate,
                          new_rate, touched.size()));

  bool verified = false;
  if (!touched.empty() && !run.stopped()) {
    RunCompile compile(run);
    auto verifying = verify_rate_change_files(touched, *change, compile);
    verified = co_await std::move(verifying);
  }
  if (!verified) {
    restore_changed(kept);
    if (!touched.empty())
      run.label(fmt::format("Rate change from {}% to {}% did not verify; the project files were written back.",
                            old_rate, new_rate));
    co_return false;
  }
  for (const fs::path& file : touched) note_changed_file(run.result, file);
  co_return true;
}

boost::asio::awaitable<std::optional<OperatorResult>> run_contract_completions(server::AppState& state,
                                                                               std::shared_ptr<RunContext> run) {
  if (!run || !request_looks_like_code_work(run->core_request)) co_return std::nullopt;
  const bool route = check_route_contract(run->core_request).has_value();
  const bool rate = check_rate_change_contract(run->core_request).has_value();
  if (!route && !rate) co_return std::nullopt;
  std::error_code ec;
  const fs::path folder = run->project_folder;
  if (folder.empty() || !fs::is_directory(folder, ec)) co_return std::nullopt;

  const Clock* clock = state.auth.clock;
  const auto deadline = clock->steady_now() + contract_checks_budget(operator_env(state));
  using Completion = boost::asio::awaitable<bool> (*)(ContractRun&, fs::path);
  struct Row {
    bool fits;
    Completion complete;
    std::string_view line;
  };
  for (const Row& row : {Row{route, complete_route_contract_task, kRouteCompletionLine},
                         Row{rate, complete_rate_change_task, kRateCompletionLine}}) {
    if (!row.fits) continue;
    // Each completion starts with an empty list of changed files: one that does not verify leaves
    // nothing behind for the next.
    OperatorResult result;
    ContractRun contract{.state = state,
                         .run = run,
                         .result = result,
                         .clock = clock,
                         .deadline = deadline,
                         .code_task = true};
    auto completing = row.complete(contract, folder);
    if (!co_await std::move(completing)) continue;
    result.summary = std::string(row.line);
    result.status = "done";
    result.iterations = 0;
    log::out("[Operator] contract completion verified before the model: " + std::string(row.line.substr(0, 40)));
    co_return result;
  }
  co_return std::nullopt;
}

}  // namespace sivo::operator_::contracts
