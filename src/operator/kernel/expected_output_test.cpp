#include "operator/kernel/expected_output.h"

#include <gtest/gtest.h>

namespace sivo::operator_::kernel {
namespace {

TEST(OutputAssertion, TheAssertionWantsThePhraseInTheOutput) {
  const OutputAssertion passed = assert_program_output("hello.py", "Hello, World!", "Hello, World!\nbye\n");
  EXPECT_TRUE(passed.passed);
  EXPECT_EQ(passed.line, "[run_assert] hello.py: printed \"Hello, World!\" as required\n");
  const std::string long_output(1000, 'x');
  const OutputAssertion failed = assert_program_output("hello.py", "say \"hi\"\n", long_output);
  EXPECT_FALSE(failed.passed);
  EXPECT_EQ(failed.line,
            "[run_assert] hello.py: FAILED - task expects \"say \\\"hi\\\"\\n\" in stdout, got: " +
                std::string(200, 'x') + "\n");
}

}  // namespace
}  // namespace sivo::operator_::kernel
