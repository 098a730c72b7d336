// The page-quality probe: a finished page (and up to four more pages of its site reached by local
// links) audited in Chromium at desktop and phone width by the staged page-quality script, its
// JSON read into a PageQualityReport; and the page check that makes the deterministic page fixes
// first. Every problem of staging, running or reading the probe ends in `unavailable`.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "core/request_context.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/page_quality_report.h"

namespace sivo::operator_::verify {

inline constexpr std::chrono::seconds kPageQualityTimeLimit{200};
inline constexpr int kPageQualityPageLimit = 5;

// The script's output read into a report: the last output line that is a report object (log
// lines before it are skipped), the cross-page title duplicates added.
PageQualityReport read_page_quality_output(const ProcessOutcome& ran);

PageQualityReport run_page_quality_probe(BrowserProbes& probes, const std::filesystem::path& page_path,
                                         const std::shared_ptr<CancelToken>& cancel = nullptr);

struct PageQualityCheck {
  PageQualityReport report;
  std::vector<std::string> fixes;  // the fix labels written to the file, in order
};

// The deterministic fixes written to the page, then the probe on the fixed page. Never fails.
PageQualityCheck check_page_quality(BrowserProbes& probes, const std::filesystem::path& page_path,
                                    std::string_view request_text,
                                    const std::shared_ptr<CancelToken>& cancel = nullptr);

}  // namespace sivo::operator_::verify
