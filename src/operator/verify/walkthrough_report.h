// The walk of a page like a user (the agentic walkthrough probe in Chromium) and its report: one
// finding per visible control it activated ("works", "dead" or "incomplete-target", with what was
// observed and what the control is likely meant to do), and the reconciliation that drops a
// non-working finding whose label also works elsewhere on the page.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/request_context.h"
#include "operator/verify/browser_probe.h"

namespace sivo::operator_::verify {

struct WalkthroughFinding {
  std::string control, observed, verdict;
  std::optional<std::string> intent;
};
struct WalkthroughReport {
  std::vector<WalkthroughFinding> findings;
  std::optional<std::string> screenshot_path;
};

// The report of an "ok" output, or the decoding error (a finding may be an object or an array
// of three or four fields; the verdict must be one of the three words; repeated fields refused).
std::variant<WalkthroughReport, std::string> decode_walkthrough_report(std::string_view json_text);
// The labels of the working findings, their words joined by single spaces.
std::vector<std::string> working_labels(const WalkthroughReport& report);
bool keep_reconciled_finding(const std::vector<std::string>& working, const WalkthroughFinding& finding);
// The findings kept after reconciliation, and of them the ones that do not work.
struct WalkthroughTally {
  size_t findings = 0, issues = 0;
};
WalkthroughTally walkthrough_tally(const WalkthroughReport& report);
// The lines that ask for the non-working findings' repair; empty when every finding works.
std::string walkthrough_repair_lines(const WalkthroughReport& report);

// The walk: the report, or why it could not run (not judged). Blocking.
struct WalkthroughRun {
  std::optional<WalkthroughReport> report;
  std::string not_judged;
};
WalkthroughRun run_agentic_walkthrough(BrowserProbes& probes, const std::filesystem::path& page,
                                       const std::shared_ptr<CancelToken>& cancel);

}  // namespace sivo::operator_::verify
