#include "operator/kernel/next_step_hint.h"

#include <gtest/gtest.h>

namespace sivo::operator_::kernel {
namespace {

TEST(NextStepHint, TheFirstRuleThatAppliesGivesTheSentence) {
  const std::optional<std::string> page = "site/index.html";
  EXPECT_TRUE(
      next_step_hint(true, std::nullopt, false, std::nullopt).starts_with("make the destination folder"));
  EXPECT_TRUE(next_step_hint(true, page, true, "x").starts_with("make the destination folder"));
  EXPECT_EQ(next_step_hint(false, std::nullopt, false, std::nullopt),
            "write the result the task asks for to a file with write_file, with a clear name in the task's "
            "folder.");
  EXPECT_EQ(next_step_hint(false, page, true, std::nullopt),
            "make the change the goal still needs in site/index.html with str_replace or write_file.");
  EXPECT_EQ(next_step_hint(false, page, false, "the score never changes"),
            "create site/index.html with write_file, complete and real, in one call.");
  const std::string fix = next_step_hint(false, page, true, "the score never changes");
  EXPECT_TRUE(fix.starts_with("fix this one thing in site/index.html with str_replace: ")) << fix;
  EXPECT_TRUE(fix.ends_with(".")) << fix;
}

}  // namespace
}  // namespace sivo::operator_::kernel
