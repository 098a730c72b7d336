// The executor's small shared decisions: browser step replies, path arguments, loose patch-line
// matching and the optional argument texts.
#include "operator/tools/executor_routines.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using StepKind = BrowserStepOutcome::Kind;

TEST(ExecutorRoutines, BrowserStepRepliesAreReadInOrder) {
  const struct {
    const char* reply;
    StepKind kind;
    const char* message;
  } cases[] = {
      {R"({"ok": true, "op": "type", "text_landed": false})", StepKind::unverified,
       "the text is not in the field afterwards"},
      {R"({"ok": true, "op": "click"})", StepKind::done, ""},
      {R"({"ok": true, "op": "click", "text_landed": true, "appeared": true, "changed": true})",
       StepKind::done, ""},
      // The first present flag that failed speaks, in the fixed order of the checks.
      {R"({"ok": true, "op": "upload", "changed": false, "all_files_attached": false})", StepKind::unverified,
       "the field is not holding all of the files afterwards"},
      {R"({"ok": true, "op": "click", "appeared": false})", StepKind::unverified, "it never became visible"},
      {R"({"ok": true, "op": "click", "changed": false})", StepKind::unverified,
       "the page did not change: same URL, same title, same text"},
      {R"({"ok": false, "op": "click"})", StepKind::failed, "the step did not go through"},
      {R"({"ok": false, "op": "click", "error": "no such element"})", StepKind::failed, "no such element"},
      {R"({"op": "select"})", StepKind::failed, "the step did not go through"},
      {R"({"ok": true, "op": "click", "held_for_safety": true})", StepKind::held, ""},
      {R"({"ok": true})", StepKind::held, ""},
      {R"("not an object")", StepKind::held, ""},
  };
  for (const auto& c : cases) {
    const auto outcome = classify_browser_step_reply(nlohmann::json::parse(c.reply));
    EXPECT_EQ(outcome.kind, c.kind) << c.reply;
    EXPECT_EQ(outcome.message, c.message) << c.reply;
  }
}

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
  EXPECT_EQ(optional_trimmed_text("  x y \n"), "x y");
  EXPECT_EQ(optional_trimmed_text(" \t"), std::nullopt);
  EXPECT_EQ(locator_candidate_text_key("", "second"), "") << "a present first field wins even when empty";
  EXPECT_EQ(locator_candidate_text_key(std::nullopt, "second"), "second");
  EXPECT_EQ(locator_candidate_text_key(std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace sivo::operator_
