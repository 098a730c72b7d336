#include "operator/code_checks/post_edit_checks.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/code_checks/auto_checks.h"

namespace sivo::operator_::code_checks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PostEdit, WhatCountsAsAChange) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"write_file", "OK - wrote 5 bytes", true},
      {"write_file", "OK - No change: the file already holds that", false},
      {"str_replace", "OK replaced 1 occurrence", true},
      {"str_replace", "Error: old_string not found", false},
      {"apply_patch", "[apply_patch] OK 2 hunks", true},
      {"apply_patch", "OK", false},
      {"multi_edit", "a.py: OK\nb.py: OK", true},
      {"multi_edit", "a.py: OK\nb.py: Error: not found", false},
      {"delete_file", "OK deleted", false},
      {"bash", "OK", false},
  };
  for (const auto& [tool, result, changed] : cases)
    EXPECT_EQ(mutation_succeeded(tool, result), changed) << result;
  EXPECT_EQ(identifier_words("a1 9lives _x  total_9 é"),
            (std::vector<std::string>{"a1", "lives", "_x", "total_9"}));
}

TEST(PostEdit, BalanceScan) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"function f() {\n  return 1;\n", {"Unbalanced brackets: 1 unclosed '{' (missing '}')"}},
      {"const s = \"{[(\"; // ({[\n/* ) */ x = '\\'';", {}},
      {"f(a))", {"Unbalanced brackets: 1 extra ')' without matching '('"}},
      {"x = `open", {"Possible unclosed string (started with '`')"}},
      {"[[", {"Unbalanced brackets: 2 unclosed '[' (missing ']')"}},
  };
  for (const auto& [content, issues] : cases) EXPECT_EQ(balance_issues(content), issues) << content;
}

TEST(PostEdit, TyposOfTheEditAgainstTheFile) {
  const std::string file =
      "total = compute_total(a)\nx = compute_total(b)\ny = compute_totl(c)\nSHORT = shrt\n";
  EXPECT_EQ(typo_warnings("m.py", file, "y = compute_totl(c)\n"),
            std::vector<std::string>{
                "TYPO CHECK (m.py): your edit introduced `compute_totl`, which appears nowhere "
                "else in the file — did you mean `compute_total`? Fix it with str_replace "
                "before finishing."});
  // Only case differs, or the word is short: nothing.
  EXPECT_TRUE(
      typo_warnings("m.py", "Compute_Total()\nCompute_Total()\ncompute_total()", "compute_total()").empty());
  EXPECT_TRUE(typo_warnings("m.py", "shorts\nshorts\nshort", "short").empty());
  // A patch of header lines only falls back to the whole file.
  EXPECT_EQ(inserted_text("apply_patch", {{"patch", "+++ b/m.py\n--- a/m.py"}}, "[apply_patch] OK", "whole"),
            "whole");
  EXPECT_EQ(
      inserted_text("apply_patch", {{"patch", "+++ b/m.py\n+added\n-gone\n+more"}}, "[apply_patch] OK", "w"),
      "added\nmore");
  EXPECT_EQ(
      inserted_text("multi_edit",
                    {{"edits", json::array({{{"new_string", "a"}}, {{"old", "x"}}, {{"new_string", "b"}}})}},
                    "a: OK", "w"),
      "a\nb");
  // Edits that carry no new text fall back to the whole file, as a patch of headers does.
  EXPECT_EQ(inserted_text("multi_edit", {{"edits", json::array({{{"old", "x"}}})}}, "a: OK", "whole"), "whole");
}

struct PostEditRun : ::testing::Test {
  sivo::testing::TempDir dir;
  CodeCheckServices services{ProcessEnv::instance()};
  std::set<std::string> identifiers;
  fs::path put(const std::string& name, std::string_view text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    return dir.path() / name;
  }
  PostEditOutcome write(const std::string& name, const std::string& text) {
    const fs::path path = put(name, text);
    return run_post_edit_checks(
        services, "write_file", {{"path", path.string()}, {"content", text}},
        "OK - wrote " + std::to_string(text.size()) + " bytes", {path}, identifiers,
        [](std::string_view report) { return std::string(report) + "\n[step diff]"; });
  }
};

// The execute phase's check of an edit: a Python file that does not compile fails the call with
// the compiler's line, and a name the edit uses but never defines is named.
TEST_F(PostEditRun, ABrokenPythonFileFailsTheCall) {
  const auto broken = write("tool.py", "x = 1\nif x\n    pass\n");
  EXPECT_TRUE(broken.checked);
  EXPECT_TRUE(broken.failed);
  ASSERT_EQ(broken.warnings.size(), 1u);
  EXPECT_TRUE(broken.warnings[0].starts_with("[auto-py-compile] ✗ SYNTAX ERROR")) << broken.warnings[0];
  EXPECT_NE(broken.warnings[0].find("line 2"), std::string::npos) << broken.warnings[0];
  EXPECT_TRUE(broken.warnings[0].ends_with("\n[step diff]"));
  EXPECT_TRUE(broken.block.starts_with("[write_file] OK - wrote 20 bytes\n[auto-py-compile] ✗"))
      << broken.block;

  const auto undefined = write("calc.py", "def total(items):\n    return sum(items) + bonus_points\n");
  EXPECT_FALSE(undefined.failed);
  ASSERT_EQ(undefined.warnings.size(), 2u);
  EXPECT_TRUE(undefined.warnings[0].starts_with("UNDEFINED NAME (" + (dir.path() / "calc.py").string() +
                                                ":2): your edit references `bonus_points`"))
      << undefined.warnings[0];
  EXPECT_TRUE(undefined.warnings[1].starts_with("[auto-py-compile] ✓ Syntax OK")) << undefined.warnings[1];
  EXPECT_TRUE(identifiers.contains("bonus_points"));
}

TEST_F(PostEditRun, AnUnbalancedFileWarnsOnceAndIsNotCompiled) {
  const auto out = write("app.py", "def f():\n    return {1: 2\n");
  EXPECT_TRUE(out.failed);
  ASSERT_EQ(out.warnings.size(), 1u);
  EXPECT_EQ(out.warnings[0], "WARNING: Syntax warnings in " + (dir.path() / "app.py").string() +
                                 ": Unbalanced brackets: 1 unclosed '{' (missing '}')");
  // The same finding is a guard line of the run, in its own words.
  EXPECT_EQ(out.guard_lines, std::vector<std::string>{"Syntax warning in " + (dir.path() / "app.py").string() +
                                                      ": Unbalanced brackets: 1 unclosed '{' (missing '}')"});
  // No change, a deleting tool, or no target: no check run.
  const fs::path path = put("b.py", "def f(:\n");
  EXPECT_FALSE(
      run_post_edit_checks(services, "write_file", {}, "OK - no change", {path}, identifiers).checked);
  EXPECT_FALSE(run_post_edit_checks(services, "delete_file", {}, "OK deleted", {path}, identifiers).checked);
  EXPECT_FALSE(
      run_post_edit_checks(services, "write_file", {}, "OK - wrote 1 bytes", {}, identifiers).checked);
}

// A write whose own result already carries its file's check is not checked again: its verdict
// stands (a SYNTAX ERROR fails the call) and the block shows the report once, from the result.
TEST_F(PostEditRun, AWriteThatCarriesItsCheckIsNotCheckedTwice) {
  const fs::path path = put("tool.py", "x = 1\nif x\n    pass\n");
  const json args = {{"path", path.string()}, {"content", "x = 1\nif x\n    pass\n"}};
  const std::string failing =
      "OK - wrote 20 bytes [SYNTAX ERROR (py) — fix THIS file before writing others: [auto-py-compile] ✗ "
      "SYNTAX "
      "ERROR]\nline 2";
  const auto failed = run_post_edit_checks(services, "write_file", args, failing, {path}, identifiers);
  EXPECT_TRUE(failed.checked);
  EXPECT_TRUE(failed.failed);
  EXPECT_TRUE(failed.warnings.empty()) << failed.warnings.front();
  ASSERT_EQ(failed.language_checks.size(), 1u);
  EXPECT_EQ(failed.language_checks[0].path, path);
  EXPECT_EQ(failed.language_checks[0].extension, "py");
  EXPECT_TRUE(failed.language_checks[0].failed);
  const auto passed = run_post_edit_checks(services, "write_file", args,
                                           "OK - wrote 20 bytes [syntax OK (py)]", {path}, identifiers);
  EXPECT_FALSE(passed.failed);
  EXPECT_TRUE(passed.warnings.empty()) << passed.warnings.front();
  // Without the suffix the check runs.
  const auto checked =
      run_post_edit_checks(services, "write_file", args, "OK - wrote 20 bytes", {path}, identifiers);
  EXPECT_TRUE(checked.failed);
  ASSERT_EQ(checked.warnings.size(), 1u);
  EXPECT_TRUE(checked.warnings[0].starts_with("[auto-py-compile] ✗ SYNTAX ERROR")) << checked.warnings[0];
  ASSERT_EQ(checked.language_checks.size(), 1u);
  EXPECT_EQ(checked.language_checks[0].report, checked.warnings[0]);
  EXPECT_TRUE(checked.language_checks[0].failed);
}

TEST(PostEdit, TheVerdictAWriteResultCarries) {
  EXPECT_EQ(write_check_verdict("OK - wrote 3 bytes [verified on disk: 3 bytes] [syntax OK (json)]"), true);
  EXPECT_EQ(
      write_check_verdict("OK - wrote 3 bytes [SYNTAX ERROR (css) — fix THIS file: x]\n[syntax OK (a)]"),
      false);
  EXPECT_EQ(write_check_verdict("OK - wrote 3 bytes [verified on disk: 3 bytes]"), std::nullopt);
}

// The request names the function the edit should add: an edit that added another name is told so;
// without a request no intent is read.
TEST_F(PostEditRun, AnEditThatMissesTheNamedFunctionGetsTheIntentCheck) {
  const std::string text = "def parse_rates(text):\n    return 1\n";
  const fs::path path = put("billing.py", text);
  const json args = {{"path", path.string()}, {"content", text}};
  const auto told = run_post_edit_checks(services, "write_file", args, "OK - wrote 36 bytes", {path},
                                         identifiers, {}, "add a function called `parse_rate` to billing.py");
  EXPECT_FALSE(told.failed);
  ASSERT_FALSE(told.warnings.empty());
  EXPECT_TRUE(told.warnings[0].starts_with(
      "INTENT CHECK (" + path.string() + "): the task asks for a function named `parse_rate` in billing.py"))
      << told.warnings[0];
  const auto silent =
      run_post_edit_checks(services, "write_file", args, "OK - wrote 36 bytes", {path}, identifiers);
  for (const auto& w : silent.warnings) EXPECT_FALSE(w.starts_with("INTENT CHECK")) << w;
}

// The checks of a Python file write nothing beside it: the person's project gets no bytecode.
TEST_F(PostEditRun, ThePythonChecksLeaveNoBytecodeBesideTheFile) {
  const auto good = write("ok.py", "def total(items):\n    return sum(items)\n");
  EXPECT_FALSE(good.failed);
  ASSERT_FALSE(good.warnings.empty());
  EXPECT_TRUE(good.warnings.back().starts_with("[auto-py-compile] ✓ Syntax OK")) << good.warnings.back();
  const auto bad = write("bad.py", "x = (\n");
  EXPECT_TRUE(bad.failed);
  EXPECT_FALSE(fs::exists(dir.path() / "__pycache__"));
}

}  // namespace
}  // namespace sivo::operator_::code_checks
