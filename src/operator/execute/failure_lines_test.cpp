// The failure and recovery marks read from tool results.
#include "operator/execute/failure_lines.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_::execute {
namespace {

TEST(FailureLines, FailureLines) {
  const testing::Row<const char*, bool> cases[] = {
      {"✗ 2 tests failed", true},
      {"  BLOCKED: not here", true},
      {"ok\n[bash] ERROR: exit 1", true},
      {"[auto-check] ✗ broken", true},
      {"[Auto_Check-2] TIMEOUT after 20s", true},
      {"ERROR: no bracketed name before it", false},
      {"[a b] ERROR: a name with a blank", false},
      {"[] ERROR: an empty name", false},
      {"[bash] all 3 passed", false},
  };
  testing::expect_rows(cases, [](const char* text) { return has_failure_lines(text); });
}

TEST(FailureLines, ARecoveryLineClearsAFailure) {
  EXPECT_TRUE(shows_failure_recovery("[auto-check] ✓ all good"));
  EXPECT_TRUE(shows_failure_recovery("x\n  local verifier passed: 3/3"));
  EXPECT_TRUE(shows_failure_recovery("[auto-py-compile2]   ✓ Syntax OK"));
  EXPECT_FALSE(shows_failure_recovery("[auto-Check] ✓ upper case is no recovery marker"));
  EXPECT_FALSE(shows_failure_recovery("[auto-] ✓ no name"));
  EXPECT_FALSE(shows_failure_recovery("[auto-check] ✗ still broken"));
  EXPECT_FALSE(shows_failure_recovery("[check] ✓ not an automatic one"));
  EXPECT_TRUE(has_failure_lines("[Auto-Check] ERROR: upper case names count for failures"));
}

}  // namespace
}  // namespace sivo::operator_::execute
