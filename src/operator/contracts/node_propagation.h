// The propagation phases of a node's run after the operator returns: the doors filled from the run
// (its labels, its model for the one-file fix, the sandboxed compile, its cancel flag) and the three
// phases with the gates the driver enters them under.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "operator/contracts/propagation_doors.h"
#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_::contracts {

struct RunModel {
  std::string model;
  uint16_t model_port = 0;
  uint16_t server_port = 0;
};

PropagationDoors node_propagation_doors(server::AppState& state, std::shared_ptr<RunContext> run, RunModel how);

// A code task that renames a symbol and asks every reference to follow, with changed files.
boost::asio::awaitable<void> cross_file_phase(server::AppState& state, std::shared_ptr<RunContext> run,
                                              RunModel how, OperatorResult& result);
// The named JSON config's required keys made reachable; its label sent.
boost::asio::awaitable<void> config_intent_phase(server::AppState& state, std::shared_ptr<RunContext> run,
                                                 OperatorResult& result);
// The rate change propagated over the run's work folder; a verified change closes an unfinished
// run as done with the verified line before its summary.
boost::asio::awaitable<void> rate_change_phase(server::AppState& state, std::shared_ptr<RunContext> run,
                                               RunModel how, OperatorResult& result);

// "done" and the line, a blank line and the old summary, for a run that ended "error",
// "needs-input", "incomplete" or "timeout"; any other run is left as it is.
void apply_verified_line(OperatorResult& result, std::string_view line);

}  // namespace sivo::operator_::contracts
