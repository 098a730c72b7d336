// What the kernel's page check of an artifact says: it passed, it failed with these errors (the
// kernel ranks its attempts by how many a check names), or it could not run (with why). A check
// that cannot run is never a pass. Every check below it speaks verify::Verdict.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "operator/verify/verdict.h"

namespace sivo::operator_::run_gates {

struct PageCheckVerdict {
  enum class Outcome { passed, failed, not_run };
  Outcome outcome = Outcome::not_run;
  std::vector<std::string> errors;
  std::string reason;  // why it could not run
  // The screenshot the check took of the page, when it took one.
  std::optional<std::string> screenshot;
};

// A check's verdict as the kernel's page verdict: a failure its one error, a verdict that could not
// judge its reason, the screenshot kept.
inline PageCheckVerdict page_check_verdict(const verify::Verdict& verdict) {
  PageCheckVerdict page;
  if (verdict.passed()) {
    page.outcome = PageCheckVerdict::Outcome::passed;
  } else if (verdict.failed()) {
    page.outcome = PageCheckVerdict::Outcome::failed;
    page.errors.push_back(verdict.detail);
  } else {
    page.reason = verdict.detail;
  }
  page.screenshot = verdict.screenshot;
  return page;
}

}  // namespace sivo::operator_::run_gates
