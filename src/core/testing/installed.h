// A test's check for a tool or model that the set-up (scripts/setup) installs. Where it is
// missing, a developer's run skips the test, visibly to ctest; a CI run (CI set) fails it, since
// there the set-up ran and a missing tool means a broken set-up, not a test with nothing to do.
// What a machine may lack without any fault (root, cores, memory, namespaces) is a plain
// GTEST_SKIP instead.
//
//   SIVO_SKIP_UNLESS_INSTALLED(find_program("rg", env)) << "ripgrep is not installed";
//
// Like GTEST_SKIP it returns from the function it is written in (a test body, SetUp or
// SetUpTestSuite), and the text streamed after it is the reason.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace sivo::testing {

// True under CI: CI set to anything but empty, "0" or "false" (CI services set it to "true").
inline bool ci_run() {
  const char* value = std::getenv("CI");
  if (value == nullptr) return false;
  const std::string_view ci(value);
  return !ci.empty() && ci != "0" && ci != "false";
}

inline ::testing::TestPartResult::Type missing_install_result() {
  return ci_run() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* missing_install_note() {
  return ci_run() ? "CI ran the set-up, which installs what this test needs, and it is missing: " : "";
}

}  // namespace sivo::testing

#define SIVO_SKIP_UNLESS_INSTALLED(present) \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_             \
  if (present) {                            \
  } else                                    \
    return GTEST_MESSAGE_(::sivo::testing::missing_install_note(), ::sivo::testing::missing_install_result())
