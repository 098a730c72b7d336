// The node's side of a long run: whether the work broker asks a run to yield (its own ticket, or
// the ticket of the run it serves), the budget source of the one compaction engine (the window
// the operator's lane reported, as the lane calls learned it), and the phase's long-run ports.
#pragma once

#include <cstdint>
#include <memory>

#include "operator/execute/execute_phase.h"
#include "operator/kernel/transcript_compaction.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_::execute {

// True while the broker asks the run (or the nearest ancestor holding a ticket) to pause.
bool broker_asks_run_to_yield(server::AppState& state, const RunContext& run);

// The lane's remembered window for the port (0 when never learned) and the automatic mode.
kernel::CompactionBudgetSource lane_compaction_source(server::AppState& state, uint16_t lane_port);

// Fills the phase's broker yield, blocking runner, compaction source, inbox, learning, narration
// and step-back calls (the run's model call, so fill that first), and the place where a
// restore keeps what it discards (the node's private temporary folder).
void add_node_long_run_ports(server::AppState& state, const std::shared_ptr<RunContext>& run,
                             uint16_t lane_port, ExecuteInputs& inputs);

}  // namespace sivo::operator_::execute
