#include "operator/text/failure_report.h"

#include <gtest/gtest.h>

#include <string>

#include "operator/testing/case_rows.h"

namespace sivo::operator_ {
namespace {

TEST(TextReportsFailures, ReadsFailureSignalsBeforeAllClearOnes) {
  const testing::Row<std::string, bool> cases[] = {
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
      // The counts are read across any Unicode white space, as test runners localised to a
      // language that sets a no-break space before the word write them.
      {"2\u00a0errors", true},
      {"errors:\u00a05", true},
      {"errors:\u00a00, warnings: 2", false},
      {"   --- FAIL: TestParse", true},
      {"\u2715 renders the header", true},
      {"error[E0308]: mismatched types", true},
      {"thread 'main' panicked at src/main.rs", true},
      {"all good, error-free", false},
      {"finished without errors", false},
      {"ok: 14 tests", false},
      {"", false},
  };
  testing::expect_rows(cases, [](const std::string& output) { return text_reports_failures(output); });
}

}  // namespace
}  // namespace sivo::operator_
