// The ship gate's browser checks over the node's: the behaviour verifier, the page-quality look and
// the gameplay verifier, each on the run's cancel. `play_test_only`: a game the page build loop
// finishes after the kernel, whose behaviour verdict and look are that loop's.
#pragma once

#include <memory>

#include "operator/builder/artifact_build.h"
#include "operator/kernel/ship_gate_verdict.h"
#include "operator/run/run_context.h"

namespace sivo::operator_::builder {

std::shared_ptr<kernel::ShipGateChecks> node_ship_gate_checks(const SharedBrowserChecks& checks,
                                                              std::shared_ptr<RunContext> run,
                                                              bool play_test_only);

}  // namespace sivo::operator_::builder
