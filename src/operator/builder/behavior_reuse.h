// A repeated behaviour verification of an unchanged page is free: verdicts are kept per path, game
// or app mode and SHA-256 of the page's bytes in the node's table (emptied when it passes 64
// entries), and reused for exactly as long as the file has not changed. A verifier that could not
// run is asked again twice, after a short pause, and a verdict it still could not give is never
// kept. The look after each write, the check when completion is claimed, the ship gate and the
// page build's play rounds thus drive an unchanged page once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/env.h"
#include "core/request_context.h"
#include "operator/builder/web_repair.h"
#include "operator/run_gates/page_check_reuse.h"

namespace sivo::operator_ {
struct OperatorState;
}

namespace sivo::operator_::builder {

using BehaviorCheck = std::function<boost::asio::awaitable<CheckResult>(
    std::filesystem::path page, bool is_game, std::shared_ptr<CancelToken> cancel)>;

inline constexpr size_t kBehaviorVerdictsKept = 64;

// The pause before a verifier that could not run is asked again: SIVO_BEHAVIOR_RETRY_PAUSE_MS,
// 600 ms unless set (0 to 10000).
std::chrono::milliseconds behavior_retry_pause(const Env& env);

// The behaviour verifier's verdicts of one node (its operator state holds them).
class BehaviorVerdicts final : public run_gates::KeptVerdicts<CheckResult> {
 public:
  BehaviorVerdicts() : KeptVerdicts(kBehaviorVerdictsKept) {}
};

// The verifier with the reuse and the retries in front of it, keeping its verdicts in `kept`;
// empty stays empty.
BehaviorCheck verify_behavior_with_reuse(BehaviorCheck check, std::chrono::milliseconds retry_pause,
                                           std::shared_ptr<BehaviorVerdicts> kept);

// The node's tables, made on first use: every run's page checks and behaviour verifications share them.
std::shared_ptr<run_gates::PageVerdicts> node_page_verdicts(OperatorState& os);
std::shared_ptr<BehaviorVerdicts> node_behavior_verdicts(OperatorState& os);

}  // namespace sivo::operator_::builder
