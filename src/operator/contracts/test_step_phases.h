// The post-run phases that complete a test step the run dropped, and the CSV transform check. A
// test is kept only when it passes against the produced module; a separate test must also fail
// against two broken copies of the module (its function made to return True, then False), so a
// test that asserts nothing useful cannot close the step. The CSV check repairs an output in three
// remedies (the header, running the run's own pipeline, a model re-drive of a pipeline program)
// and reverts a re-drive that does not produce a correct output. None of them changes the run's
// status or summary: they speak through labels and the changed files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "operator/contracts/contract_run.h"
#include "operator/contracts/dropped_test_steps.h"

namespace sivo::operator_::contracts {

// A numbered request whose test step the run skipped: a test from its arrow examples.
boost::asio::awaitable<void> complete_write_test_step(ContractRun& run);

// A request for a separate test that is run: the built-in test of a known wording, else one the
// model writes; kept only when it passes and catches both mutants.
boost::asio::awaitable<void> complete_separate_test_step(ContractRun& run);

// The test passes against the module and fails against each mutant, every mutant run in a scratch
// copy of the folder's files inside the node's private temporary root.
boost::asio::awaitable<bool> test_discriminates(ContractRun& run, const std::filesystem::path& folder,
                                                const DroppedTestStep& step);

// The CSV transform contract and its remedies.
boost::asio::awaitable<void> check_csv_transform(ContractRun& run);

}  // namespace sivo::operator_::contracts
