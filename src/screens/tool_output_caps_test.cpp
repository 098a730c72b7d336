#include "screens/tool_output_caps.h"

#include <gtest/gtest.h>

namespace sivo::screens {
namespace {

TEST(ToolOutputCaps, FixedCapKeepsHeadAndTail) {
  const std::string exact(10000, 'a');
  EXPECT_EQ(truncate_tool_output(exact, false), exact);
  const std::string over(10001, 'a');
  const std::string cut = truncate_tool_output(over, false);
  EXPECT_EQ(cut, std::string(5000, 'a') +
                     "\n\n[truncated, showing first 1 lines and last 1 lines of 1 total (10001 bytes). 0 lines "
                     "omitted.]\n\n" +
                     std::string(2000, 'a'));
  EXPECT_TRUE(truncate_tool_output(over, true).starts_with(std::string(3000, 'a') + "\n\n[truncated"));
  // A head end inside a two-byte character moves back before it.
  const std::string wide = std::string(4999, 'a') + "\u00e9" + std::string(5000, 'b');
  EXPECT_TRUE(truncate_tool_output(wide, false).starts_with(std::string(4999, 'a') + "\n\n[truncated"));
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "line " + std::to_string(i) + "\n";
  const std::string many = truncate_tool_output(lines, false);
  EXPECT_NE(many.find(" of 2000 total ("), std::string::npos) << many.substr(5000, 200);
}

TEST(ToolOutputCaps, RegistryCapsPerTool) {
  const std::string sixty(60000, 'x');
  EXPECT_EQ(clip_tool_output_by_limit("read_file", sixty), sixty);
  const std::string clipped = clip_tool_output_by_limit("write_file", std::string(1001, 'x'));
  EXPECT_EQ(clipped, std::string(666, 'x') +
                         "\n\n[auto-truncated by tool limit (1000 chars): showing first 1 and last 1 of 1 lines. 0 "
                         "lines omitted.]\n\n" +
                         std::string(200, 'x'));
  const std::string unknown = clip_tool_output_by_limit("no_such_tool", std::string(10001, 'y'));
  EXPECT_TRUE(unknown.starts_with(std::string(6666, 'y') + "\n\n[auto-truncated by tool limit (10000 chars)"));
  EXPECT_TRUE(unknown.ends_with("]\n\n" + std::string(2000, 'y')));
}

}  // namespace
}  // namespace sivo::screens
