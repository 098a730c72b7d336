#include "operator/text/failure_report.h"

#include <gtest/gtest.h>

#include <string>

namespace sivo::operator_ {
namespace {

TEST(TextReportsFailures, ReadsFailureSignalsBeforeAllClearOnes) {
  struct Case {
    std::string output;
    bool failing;
  };
  const Case cases[] = {
      {"3 passed, 0 failed", false},
      {"2 failed, 5 passed", true},
      {"tests: 12 passed; errors: 0", false},
      {"30 errors", true},
      {"10 errors", true},
      {"00 errors found", false},
      {"Traceback (most recent call last): no errors", true},
      {"exit code 0", false},
      {"exit code 2", true},
      {"summary: FAILED test_a", true},
      {"failed to find optional plugin", true},
      {"failures:   4", true},
      {"   --- FAIL: TestParse", true},
      {"\u2715 renders the header", true},
      {"error[E0308]: mismatched types", true},
      {"thread 'main' panicked at src/main.rs", true},
      {"all good, error-free", false},
      {"finished without errors", false},
      {"ok: 14 tests", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text_reports_failures(c.output), c.failing) << c.output;
}

}  // namespace
}  // namespace sivo::operator_
