#include "operator/verify/page_check.h"

#include "http/blocking_pool.h"

namespace sivo::operator_::verify {

PageVerdict page_verdict(const RenderProbeOutcome& outcome) {
  PageVerdict verdict;
  verdict.screenshot = outcome.screenshot_path;
  verdict.richness = outcome.richness;
  if (outcome.probe_error) {
    verdict.outcome = Verdict::Outcome::not_judged;
    verdict.detail = *outcome.probe_error;
  } else if (outcome.failure) {
    verdict.outcome = Verdict::Outcome::failed;
    verdict.detail = *outcome.failure;
  } else {
    verdict.outcome = Verdict::Outcome::passed;
  }
  return verdict;
}

const char* page_outcome_name(Verdict::Outcome outcome) {
  switch (outcome) {
    case Verdict::Outcome::passed:
      return "passed";
    case Verdict::Outcome::failed:
      return "failed";
    case Verdict::Outcome::not_judged:
      break;
  }
  return "not run";
}

boost::asio::awaitable<PageVerdict> Verifier::check_page(http::BlockingPool& pool,
                                                         RenderProbeRequest request) {
  co_return page_verdict(co_await render_.run(pool, std::move(request)));
}

boost::asio::awaitable<PageQualityCheck> Verifier::check_page_quality(http::BlockingPool& pool,
                                                                      std::filesystem::path page,
                                                                      std::string request_text,
                                                                      std::shared_ptr<CancelToken> cancel) {
  // Named work and awaitable: g++ 12 destroys temporaries of a co_await expression twice.
  auto work = [this, page = std::move(page), request_text = std::move(request_text),
               cancel = std::move(cancel)] {
    return check_page_quality_blocking(page, request_text, cancel);
  };
  auto running = http::run_blocking(pool, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace sivo::operator_::verify
