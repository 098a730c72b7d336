// The ship gate's browser checks over the node's: the behaviour verifier, the page-quality look and
// the gameplay verifier, each on the run's cancel. `play_test_only`: a game the page build loop
// finishes after the kernel, whose behaviour verdict and look are that loop's. A look at a page
// whose bytes have not changed since it was last looked at is the kept verdict: verdicts are kept
// per path and SHA-256 of the page's bytes in the node's table (emptied when it passes 64 entries);
// a look that could not run is never kept.
#pragma once

#include <memory>

#include "operator/builder/artifact_build.h"
#include "operator/kernel/ship_gate_verdict.h"
#include "operator/run_gates/page_check_reuse.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {
struct OperatorState;
}

namespace sivo::operator_::builder {

// The page looks' verdicts of one node (its operator state holds them).
class LookVerdicts final : public run_gates::KeptVerdicts<kernel::ShipPageLook> {
 public:
  LookVerdicts() : KeptVerdicts(run_gates::kPageVerdictsKept) {}
};

// `looks`: where the looks' verdicts are kept (none: a table of this run's own).
std::shared_ptr<kernel::ShipGateChecks> node_ship_gate_checks(const SharedBrowserChecks& checks,
                                                              std::shared_ptr<RunContext> run,
                                                              bool play_test_only,
                                                              std::shared_ptr<LookVerdicts> looks = nullptr);

// The node's table, made on first use: every run's ship gate shares it.
std::shared_ptr<LookVerdicts> node_look_verdicts(OperatorState& os);

}  // namespace sivo::operator_::builder
