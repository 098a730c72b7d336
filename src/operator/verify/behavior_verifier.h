// The built-in behaviour verifier: a produced page or game checked in headless Chromium through
// what a user can do with it and through the in-page behaviour contract it exposes (its state,
// actions and self-test). A page without the contract has its visible controls exercised (app)
// or its runtime and self-test checked (game). Failures are failure lines the repairs read; soft
// findings are warnings. A verifier that cannot run or judge is unavailable: never a failure.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/process.h"
#include "core/request_context.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/verdict.h"

namespace sivo::operator_::verify {

struct BehaviorOutcome {
  std::string text;                    // the verdict, at most 4000 characters
  std::vector<std::string> warnings;   // sorted, without duplicates
  std::optional<std::string> failure;  // absent: passed, or not judged
  bool contract_missing = false;       // the page lacks the state or the actions hook
  bool contract_present = false;       // the page exposes the semantic contract object
  bool unavailable = false;            // the verifier could not run or judge
};

inline constexpr std::chrono::seconds kBehaviorProbeTimeLimit{240};

// The outcome of the script's output. SIVO_REQUIRE_SEMANTIC_CONTRACT on: a page without the
// semantic contract object fails whatever else it passed.
BehaviorOutcome behavior_outcome_from_output(const ProcessOutcome& ran, const Env& env);

// The outcome as a check's verdict: not judged when the verifier could not run, failed with its
// failure, else passed with its warnings; a page driven by real input for want of the contract
// hooks passed as "black-box interaction verified", any other pass with the verifier's text.
Verdict behavior_verdict(const BehaviorOutcome& outcome);

// Blocking (a browser run of up to 240 s). SIVO_TEST_FORCE_BEHAVIOR_VERIFIER_CRASH "1", or the
// artifact's path, makes the script fail at once.
BehaviorOutcome run_behavior_verifier(BrowserProbes& probes, const std::filesystem::path& artifact,
                                      bool is_game, const std::shared_ptr<CancelToken>& cancel,
                                      const Env& env);

}  // namespace sivo::operator_::verify
