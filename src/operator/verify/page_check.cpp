#include "operator/verify/page_check.h"

namespace sivo::operator_::verify {

PageVerdict page_verdict(const RenderProbeOutcome& outcome) {
  PageVerdict verdict;
  verdict.screenshot_path = outcome.screenshot_path;
  if (outcome.probe_error) {
    verdict.status = PageStatus::not_run;
    verdict.detail = *outcome.probe_error;
  } else if (outcome.failure) {
    verdict.status = PageStatus::failed;
    verdict.detail = *outcome.failure;
  } else {
    verdict.status = PageStatus::passed;
  }
  return verdict;
}

const char* page_status_name(PageStatus status) {
  switch (status) {
    case PageStatus::passed:
      return "passed";
    case PageStatus::failed:
      return "failed";
    case PageStatus::not_run:
      break;
  }
  return "not run";
}

boost::asio::awaitable<PageVerdict> Verifier::check_page(http::BlockingPool& pool,
                                                         RenderProbeRequest request) {
  co_return page_verdict(co_await render_.run(pool, std::move(request)));
}

}  // namespace sivo::operator_::verify
