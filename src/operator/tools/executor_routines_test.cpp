// The executor's small shared decisions: path arguments, loose patch-line matching and the
// optional argument texts.
#include "operator/tools/executor_routines.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(ExecutorRoutines, PathArgumentsResolveAgainstTheBase) {
  const std::optional<fs::path> base = fs::path("/work/scenes");
  EXPECT_EQ(resolve_tool_path_arg(base, " scene.blend "), fs::path("/work/scenes/scene.blend"));
  EXPECT_EQ(resolve_tool_path_arg(base, "."), fs::path("/work/scenes"));
  EXPECT_EQ(resolve_tool_path_arg(base, "  "), fs::path("/work/scenes"));
  EXPECT_EQ(resolve_tool_path_arg(base, std::nullopt), fs::path("/work/scenes"));
  EXPECT_EQ(resolve_tool_path_arg(base, "/abs/x.blend"), fs::path("/abs/x.blend"));
  EXPECT_EQ(resolve_tool_path_arg(std::nullopt, "sub/a"), fs::current_path() / "sub/a");
  EXPECT_TRUE(is_blender_tool("blender_setup"));
  EXPECT_TRUE(is_blender_tool("blender_run"));
  EXPECT_FALSE(is_blender_tool("blender"));
}

TEST(ExecutorRoutines, PatchLinesMatchIgnoringOuterWhitespaceOnly) {
  const std::vector<std::string_view> file = {"int f() {", "  return x;", "}"};
  EXPECT_TRUE(lines_match_trimmed(file, 1, {"return x;   "}));
  EXPECT_TRUE(lines_match_trimmed(file, 0, {"int f() {", "\treturn x;", "}"}));
  EXPECT_FALSE(lines_match_trimmed(file, 1, {"return  x;"}));
  EXPECT_FALSE(lines_match_trimmed(file, 2, {"}", "extra"})) << "runs past the end";
  EXPECT_FALSE(lines_match_trimmed(file, 4, {})) << "a start past the end";
  EXPECT_TRUE(lines_match_trimmed(file, 3, {})) << "nothing to match at the end";
}

TEST(ExecutorRoutines, OptionalTextsPickTheFirstUsefulOne) {
  EXPECT_EQ(first_nonempty_text(" a ", "b"), "a");
  EXPECT_EQ(first_nonempty_text("  ", " b "), "b");
  EXPECT_EQ(first_nonempty_text(std::nullopt, std::nullopt), "");
  EXPECT_EQ(first_nonempty_text(std::nullopt, "  "), "");
}

}  // namespace
}  // namespace sivo::operator_
