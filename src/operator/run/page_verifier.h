// PageVerifier: the node's browser verifier as a run sees it once its build is over — the look at
// a finished page, the probe that measures a repair, the records of the checks the run's pages
// went through, the gameplay verifier's records for the closing event, and the long-lived browser
// service a build leaves open. The node's implementation runs Chromium (build/node_browser_checks);
// tests give a fake. A node without one checks no pages after a run.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "operator/verify/page_quality_report.h"
#include "operator/verify/render_probe.h"

namespace sivo::operator_ {
namespace verify {
class BrowserProbes;
class SiteFinalizeStore;
}  // namespace verify

// A finished page as the page check saw it: the probe's report and the labels of the small fixes it
// wrote to the page first.
struct PageQualityLook {
  verify::PageQualityReport report;
  std::vector<std::string> fixed;
};

class PageVerifier {
 public:
  virtual ~PageVerifier() = default;

  // The page check of a finished page (blocking): its small fixes written, then the page-quality
  // probe in the browser. A report with `unavailable` set: no browser could look.
  virtual PageQualityLook check_page_quality(const std::filesystem::path& page, std::string_view request) = 0;
  // The page-quality probe alone on a page (blocking), to measure a repair.
  virtual verify::PageQualityReport probe_page_quality(const std::filesystem::path& page) = 0;
  // The render probe of a page as it stands (blocking): does it open in a browser without script
  // errors and show real content, with a live drawing surface when `expect_canvas`. A completed
  // probe leaves a "browser check" record for the run `run_id`. Without a browser: a probe that
  // did not run.
  virtual verify::RenderProbeOutcome render_page(const std::filesystem::path& page, bool expect_canvas,
                                                 std::string_view run_id) {
    (void)page, (void)expect_canvas, (void)run_id;
    return verify::render_probe_unavailable("no browser check is installed");
  }
  // The node's browser probes (made on first use); none when they cannot be set up.
  virtual verify::BrowserProbes* probes() = 0;
  // The records of the checks the runs' pages went through (the ship gate's, the render probe's,
  // the run's own page check), kept per run until the run ends; none: a run keeps only its own page
  // check's record.
  virtual verify::SiteFinalizeStore* finalize_store() = 0;
  // The gameplay verifier's latest records of the files, newest first, at most four.
  virtual std::vector<nlohmann::json> gameplay_evidence(const std::vector<std::string>& files) = 0;
  // Ends the verifier's long-lived service when one runs, so the next check starts a fresh browser;
  // false when none ran. Blocking.
  virtual bool shut_down_service() = 0;
};

}  // namespace sivo::operator_
