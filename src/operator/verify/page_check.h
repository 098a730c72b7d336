// The entry points of the operator's page verification, for the kernel and the build loops:
//   - Verifier::check_page: the render check of one page (request-specifics gate, inline-script
//     syntax gate, then Chromium through the long-lived verifier or the one-shot script), as a
//     PageVerdict;
//   - Verifier::check_page_quality: the deterministic page fixes written to the file, then the
//     page-quality audit of the site in Chromium (PageQualityCheck, page_quality.h);
//   - first_script_syntax_error (script_syntax.h): the one JavaScript/TypeScript parser;
//   - Verifier::records(): the site-finalisation records of each task.
//
// The render probe's outcome is read as one of three verdicts. "passed" only when the page was loaded and
// judged clean; "failed" with the reason the model is shown (its first error line and the source region
// around it); "not run" when no browser check could be made (no Chromium, no node, a time-out, a cancel),
// which never counts as passed.
//
//   verify::Verifier verifier(probe_config);          // owned with the operator's state
//   auto verdict = co_await verifier.check_page(pool, {.path = page});
//   if (verdict.failed()) ... verdict.detail ...
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "operator/verify/browser_probe.h"
#include "operator/verify/page_quality.h"
#include "operator/verify/render_probe.h"
#include "operator/verify/site_finalize.h"
#include "operator/verify/verdict.h"

namespace sivo::operator_::verify {

// A rendered page's verdict (failed: the failure text; not judged: why no check was made; passed:
// no detail) with the screenshot the render took and, when it passed, its richness.
struct PageVerdict : Verdict {
  std::optional<std::pair<double, double>> richness;  // passed: lit share and brightness spread
};

PageVerdict page_verdict(const RenderProbeOutcome& outcome);
const char* page_outcome_name(Verdict::Outcome outcome);  // "passed", "failed", "not run"

// The operator's verification state: the probe runner with its process-wide limit, the
// site-finalisation records, the long-lived verifier and the render probe with its per-task gate
// counts.
class Verifier {
 public:
  // `env` is read on every check for SIVO_DISABLE_PERSISTENT_VERIFIER.
  explicit Verifier(BrowserProbeConfig config, const Env& env = ProcessEnv::instance())
      : probes_(std::move(config)), service_(probes_, env), render_(probes_, records_, &service_) {}
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  BrowserProbes& probes() { return probes_; }
  SiteFinalizeStore& records() { return records_; }
  RenderProbe& render_probe() { return render_; }
  PersistentVerifier& service() { return service_; }

  PageVerdict check_page_blocking(const RenderProbeRequest& request) {
    return page_verdict(render_.run_blocking(request));
  }
  boost::asio::awaitable<PageVerdict> check_page(http::BlockingPool& pool, RenderProbeRequest request);

  PageQualityCheck check_page_quality_blocking(const std::filesystem::path& page,
                                               std::string_view request_text,
                                               const std::shared_ptr<CancelToken>& cancel = nullptr) {
    return verify::check_page_quality(probes_, page, request_text, cancel);
  }
  boost::asio::awaitable<PageQualityCheck> check_page_quality(http::BlockingPool& pool,
                                                              std::filesystem::path page,
                                                              std::string request_text,
                                                              std::shared_ptr<CancelToken> cancel = nullptr);

 private:
  BrowserProbes probes_;
  SiteFinalizeStore records_;
  PersistentVerifier service_;
  RenderProbe render_;
};

}  // namespace sivo::operator_::verify
