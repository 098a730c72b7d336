// The behaviour probe of a finished app page: Chromium drives it the way a first-time user would
// (time let pass, the one text field filled and added, every button clicked) and names values left
// broken on screen, clocks that never advance, an Add that adds nothing and errors a click throws.
// A probe that cannot run, or whose own script fails, never fails the page.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/request_context.h"
#include "operator/verify/browser_probe.h"

namespace sivo::operator_::verify {

// The reason of the probe's last output line {"ok": false, "reason"} ("the app's core behavior did
// not work" when it gives none); nothing for a pass or an output that says nothing definite.
std::optional<std::string> behavior_probe_reason(std::string_view output);

// What one run of the probe said: the reason it failed (nothing when the page passed or the probe
// could not judge it), and whether it judged the page at all (its script ran to a report of its
// own, without an error of its harness).
struct BehaviorProbeOutcome {
  std::optional<std::string> reason;
  bool judged = false;
};

// The outcome of the probe's output.
BehaviorProbeOutcome behavior_probe_outcome(std::string_view output);

// Blocking: one run of the probe on the page.
BehaviorProbeOutcome run_behavior_probe(BrowserProbes& probes, const std::filesystem::path& page,
                                          const std::shared_ptr<CancelToken>& cancel);

}  // namespace sivo::operator_::verify
