// The closing gates of a code run: the final cargo check of the Rust sources it changed, the
// source validation of what it wrote by each file's own language, and the project's own tests.
// A gate that fails on a checkpointed run keeps the work for a repair pass instead of reverting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "operator/entry/code_task_planning.h"
#include "operator/pipeline_steps/project_tests.h"
#include "operator/pipeline_steps/worktree_isolation.h"

namespace sivo::operator_ {

// Source validation of what the run wrote, then the project's own tests at the close; `before` is
// the tests' picture before the run, which tells the tests it broke from those already failing.
// The checks run on the node the services table reaches, and a pass is kept in its run records.
boost::asio::awaitable<void> final_gates(const OperatorServices& services,
                                         const std::shared_ptr<RunContext>& ctx, const Emit& emit,
                                         const std::optional<pipeline_steps::ProjectTestCommand>& tests,
                                         const std::optional<pipeline_steps::CodeWorktreeIsolation>& iso,
                                         const std::optional<pipeline_steps::ProjectTestRun>& before,
                                         PipelineState& st);

}  // namespace sivo::operator_
