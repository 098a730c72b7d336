// What an operator run records of itself: its resume checkpoint and notes file at the start, and at
// its end the outcome a build leaves for later runs, its run card, lesson, skill review, code-task
// ledger line and the persona's line of what it made.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "operator/entry/operator_run.h"
#include "operator/entry/run_closing.h"

namespace sivo::operator_ {

// The site-finalize store of the node's page verifier; none without a page verifier.
verify::SiteFinalizeStore* finalize_store(const OperatorServices& services);

// What the build leaves for later runs: the pattern of a success (and the page it built, in the
// memory inbox), the lesson of the issues it ended with, or a lesson to avoid what failed.
// `earlier_tools` are the calls the run made before this build took over, which its pattern
// names first.
void remember_build_outcome(const OperatorServices& services, const Run& run, const OperatorResult& result,
                            const std::vector<std::string>& earlier_tools);

// The run's durable checkpoint: claimed for its session and saved as planning, cleared when the
// run closes. What a run of this task left is read before anything writes the row.
void claim_resume_checkpoint(db::Database* database, RunContext& ctx, const OperatorRunRequest& request,
                             RunClosing& closing);

// The run's notes file, kept per account and task hash: its folder made and pruned, its path known
// to the run's records and its closing, the goal noted.
std::filesystem::path open_run_notes(OperatorRuns& runs, const OperatorServices& services,
                                     const RunContext& ctx, const std::string& hash, RunClosing& closing);

// What the build leaves behind it: its closing card read from its check records, which go with
// the run, its lesson, its skill review, its code-task ledger line and the persona's line.
void record_build_end(const OperatorServices& services, OperatorRuns& runs,
                      const std::shared_ptr<RunContext>& ctx, const OperatorResult& result,
                      std::chrono::steady_clock::time_point started,
                      const boost::asio::any_io_executor& executor, const std::string& before_status,
                      const std::string& before_summary);

}  // namespace sivo::operator_
