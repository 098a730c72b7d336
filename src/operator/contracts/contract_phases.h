// The ordered contract checks after an operator run, between the merge of the run's touched files
// and the finalising of its status. Each row runs to its end before the next starts, entered only
// when its gate holds; the run's cancel or the shared budget's end stops the sequence between
// steps.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "operator/contracts/contract_run.h"

namespace sivo::operator_::contracts {

struct ContractPhaseRow {
  std::string_view name;
  ContractGate enters = &always;
  ContractPhase phase = nullptr;
  // Not empty: when the check sets `contract_met`, the success rule applies with this line.
  std::string_view verified_line;
  // Further rounds run only while the check sets `another_round`.
  unsigned rounds = 1;
};

// The node's checks in their order.
std::span<const ContractPhaseRow> contract_phase_table();

// Runs `rows` over `run` as above. No check fails the run: a check that throws is logged and the
// next one follows.
boost::asio::awaitable<void> run_contract_phases(ContractRun& run, std::span<const ContractPhaseRow> rows);

// The driver's call: the checks of the node's table over the run's outcome.
boost::asio::awaitable<void> run_post_run_contracts(server::AppState& state, std::shared_ptr<RunContext> run,
                                                    OperatorResult& result, RedriveModel redrive);

}  // namespace sivo::operator_::contracts
