// The build task around an operator run: its live-task entry and its turn with the work broker,
// the fan-out pieces, the notes file, the model lane check, the route chain, the post-run contract
// checks, the final status decision with the page repairs and checks, and the run's records.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "operator/entry/operator_run.h"
#include "operator/entry/run_closing.h"
#include "operator/run/fan_out.h"

namespace sivo::operator_ {

// The entry's fan-out: the worker slot count and the pieces the decision accepted (none: one job).
struct FanOutPlan {
  uint32_t slots = 1;
  std::vector<FanOutChild> children;
};

// A nested run of its parent's own session (a file of a per-file build) works inside the parent's
// run: the session stays the parent's, so a cancel of it reaches the parent, which cancels every
// nested run below it; only the parent closes the session's row and keeps its resume checkpoint.
bool inside_parent_session(const OperatorRunRequest& request, const RunContext& ctx);

// The build task around the run: its notes and evidence entries, the lane check, the run, the
// final status decision.
boost::asio::awaitable<OperatorResult> run_build_task(server::AppState& state,
                                                      std::shared_ptr<RunContext> ctx,
                                                      OperatorRunRequest request, RunClosing& closing,
                                                      FanOutPlan fan_out);

}  // namespace sivo::operator_
