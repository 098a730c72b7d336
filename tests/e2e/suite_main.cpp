// The main of the test binaries whose ctest tests are whole suites (one process runs a suite's
// cases for one node and engine): GoogleTest's, and one more line at the end when a case was
// skipped and nothing failed. Those tests' SKIP_REGULAR_EXPRESSION matches that line
// (cmake/test_suites_add.cmake), so ctest lists such a suite as skipped instead of passed. It
// matches only that line: ctest takes a matched skip pattern over the exit code, so a pattern on
// GoogleTest's own "[  SKIPPED ]" would list a suite with a skipped and a failed case as skipped.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

class SkippedCasesLine : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (unit.skipped_test_count() == 0 || unit.Failed()) return;
    std::printf("[ SUITE SKIPPED ] %d of %d cases skipped\n", unit.skipped_test_count(),
                unit.test_to_run_count());
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkippedCasesLine);
  return RUN_ALL_TESTS();
}
