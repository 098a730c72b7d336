// The ship gate's browser checks over the node's: the behaviour verifier, the page-quality look and
// the gameplay verifier, each on the run's cancel.
#pragma once

#include <memory>

#include "operator/build/artifact_build.h"
#include "operator/kernel/ship_gate_verdict.h"
#include "operator/run/run_context.h"

namespace sivo::operator_::build {

kernel::ShipGatePorts node_ship_gate_ports(const SharedBrowserChecks& checks,
                                           std::shared_ptr<RunContext> run);

}  // namespace sivo::operator_::build
