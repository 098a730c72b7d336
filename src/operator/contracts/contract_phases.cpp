#include "operator/contracts/contract_phases.h"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "core/log.h"
#include "operator/contracts/behavioral_phase.h"
#include "operator/contracts/propagation.h"
#include "operator/contracts/route_phase.h"
#include "operator/contracts/slugify_contract.h"
#include "operator/contracts/test_step_phases.h"
#include "operator/contracts/word_count_contract.h"
#include "operator/run/build_support.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"

namespace sivo::operator_::contracts {

namespace {

// In the order they run: the code-only checks of a change first, then the checks of task shapes
// whose own recognition decides.
constexpr std::array kTable = {
    ContractPhaseRow{.name = "cross-file propagation",
                     .enters = &asks_cross_file_rename,
                     .phase = &check_cross_file_rename,
                     .rounds = 3},
    ContractPhaseRow{.name = "behavioural promises", .enters = &code_task_only, .phase = &check_behavioral_promises},
    ContractPhaseRow{.name = "route contract",
                     .enters = &code_task_only,
                     .phase = &check_route_contract_phase,
                     .verified_line = kRouteContractVerifiedLine},
    ContractPhaseRow{.name = "dropped write-a-test step", .enters = &code_task_only, .phase = &complete_write_test_step},
    ContractPhaseRow{.name = "config intent-check", .enters = &always, .phase = &check_config_intent},
    ContractPhaseRow{.name = "word-count CLI",
                     .enters = &always,
                     .phase = &check_word_count_cli,
                     .verified_line = kWordCountVerifiedLine},
    ContractPhaseRow{.name = "slugify",
                     .enters = &always,
                     .phase = &check_slugify,
                     .verified_line = kSlugifyVerifiedLine},
    ContractPhaseRow{.name = "rate-change propagation",
                     .enters = &always,
                     .phase = &check_rate_change,
                     .verified_line = kRateChangeVerifiedLine},
    ContractPhaseRow{.name = "CSV transform", .enters = &always, .phase = &check_csv_transform},
    ContractPhaseRow{
        .name = "dropped separate-test step", .enters = &code_task_only, .phase = &complete_separate_test_step},
};

}  // namespace

std::span<const ContractPhaseRow> contract_phase_table() { return kTable; }

boost::asio::awaitable<void> run_contract_phases(ContractRun& run, std::span<const ContractPhaseRow> rows) {
  for (const ContractPhaseRow& row : rows) {
    if (run.stopped()) {
      log::out(fmt::format("[Operator] contract checks stopped before {}: {}", row.name,
                           run.cancelled() ? "the run was cancelled" : "their time budget is spent"));
      co_return;
    }
    if (!row.phase || !row.enters(run)) continue;
    for (unsigned round = 0; round < std::max(row.rounds, 1u); ++round) {
      run.contract_met = false;
      run.another_round = false;
      run.unmet.clear();
      try {
        boost::asio::awaitable<void> checking = row.phase(run);
        co_await std::move(checking);
      } catch (const std::exception& error) {
        log::err(fmt::format("[Operator] contract check {} failed and was skipped: {}", row.name, error.what()));
        break;
      }
      if (run.contract_met && !row.verified_line.empty()) apply_success_rule(run.result, row.verified_line);
      if (!run.contract_met && !run.unmet.empty() && run.result.summary.find(run.unmet) == std::string::npos)
        run.result.summary += (run.result.summary.empty() ? "" : "\n\n") + run.unmet;
      if (!run.another_round || run.stopped()) break;
    }
  }
}

boost::asio::awaitable<void> run_post_run_contracts(server::AppState& state, std::shared_ptr<RunContext> run,
                                                    OperatorResult& result, RedriveModel redrive) {
  const Env& env = operator_env(state);
  const Clock* clock = state.auth.clock;
  ContractRun contract{.state = state,
                       .run = run,
                       .result = result,
                       .redrive = std::move(redrive),
                       .clock = clock,
                       .deadline = clock->steady_now() + contract_checks_budget(env),
                       .code_task = is_code_task(run->core_request, run->request_read())};
  boost::asio::awaitable<void> checking = run_contract_phases(contract, contract_phase_table());
  co_await std::move(checking);
}

}  // namespace sivo::operator_::contracts
