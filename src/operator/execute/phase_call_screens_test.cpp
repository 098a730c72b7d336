#include "operator/execute/phase_call_screens.h"

#include <gtest/gtest.h>

namespace sivo::operator_::execute {
namespace {

using nlohmann::json;

TEST(PhaseCallScreens, EachScreenRefusesOnlyItsOwnCalls) {
  struct Case {
    const char* name;
    CallScreenFacts facts;
    const char* tool;
    json args;
    const char* refusal_start;  // nullptr: the call passes
    bool counts;
  };
  const Case cases[] = {
      {"no shell means no shell, whatever the command",
       {.forbids_bash = true},
       "bash",
       {{"command", "ls"}},
       "[bash] BLOCKED: the user explicitly said not to use Bash/shell",
       true},
      {"other tools are not the shell",
       {.forbids_bash = true},
       "read_file",
       {{"path", "a.py"}},
       nullptr,
       false},
      {"a self-improvement task edits before it looks at windows",
       {.own_source = true},
       "browser_open",
       {{"url", "http://127.0.0.1:1/"}},
       "[browser_open] BLOCKED: this is a Sivo self-improvement coding task",
       true},
      {"after the first change the window may open",
       {.own_source = true, .touched_files_empty = false},
       "computer_capture",
       json::object(),
       nullptr,
       false},
      {"a blocker report writes nothing",
       {.named_tool_blocker = true},
       "write_file",
       {{"path", "x.stl"}},
       "[write_file] BLOCKED: the current plan is a named-tool blocker report.",
       false},
      {"a blocker report may list a folder",
       {.named_tool_blocker = true},
       "bash",
       {{"command", "ls -la /opt"}},
       nullptr,
       false},
      {"but not into a file",
       {.named_tool_blocker = true},
       "bash",
       {{"command", "ls -la /opt > list.txt"}},
       "[bash] BLOCKED: the current plan is a named-tool blocker report.",
       false},
  };
  for (const auto& c : cases) {
    const auto refused = screen_phase_call(c.facts, c.tool, c.args);
    if (!c.refusal_start) {
      EXPECT_FALSE(refused) << c.name << ": " << refused->result;
      continue;
    }
    ASSERT_TRUE(refused) << c.name;
    EXPECT_TRUE(refused->result.starts_with(c.refusal_start)) << c.name << ": " << refused->result;
    EXPECT_EQ(refused->counts, c.counts) << c.name;
    EXPECT_FALSE(refused->note.empty()) << c.name;
  }
}

TEST(PhaseCallScreens, TheShellReadOnlyTest) {
  for (const char* command :
       {"ls -la", "cat a.txt | grep x", "curl -s http://127.0.0.1:1/", "wine --version", "git log --oneline"})
    EXPECT_TRUE(is_read_only_shell_command(command)) << command;
  for (const char* command :
       {"pip install x", "mkdir out", "echo a >> b", "sed -i s/a/b/ f", "curl -o f http://h/",
        "wget http://h/ --output-document f", "wine setup.exe", "rm -rf build"})
    EXPECT_FALSE(is_read_only_shell_command(command)) << command;
}

TEST(PhaseCallScreens, ABenchmarksOracleTestsStayReadOnly) {
  const CallScreenFacts bench{.coding_benchmark = true};
  const auto refused = screen_benchmark_oracle(bench, "write_file", {{"path", " /tmp/bench_7/lru_test.py "}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(
      refused->result,
      "[write_file] BLOCKED: benchmark oracle files are read-only. Do not modify /tmp/bench_7/lru_test.py; "
      "write the implementation file instead.");
  EXPECT_FALSE(refused->counts);
  EXPECT_FALSE(screen_benchmark_oracle(bench, "write_file", {{"path", "/tmp/bench_7/lru.py"}}));
  EXPECT_FALSE(screen_benchmark_oracle(bench, "read_file", {{"path", "/tmp/bench_7/lru_test.py"}}));
  EXPECT_FALSE(screen_benchmark_oracle({}, "write_file", {{"path", "/tmp/bench_7/lru_test.py"}}));
}

TEST(PhaseCallScreens, ARepairStaysOnItsFocusedFile) {
  const std::filesystem::path root = "/work/run";
  const std::vector<std::pair<std::string, json>> on_target = {
      {"edit_file", {{"path", "calc.py"}}}, {"edit_file", {{"path", "/work/run/./calc.py"}}}};
  EXPECT_FALSE(screen_repair_scope(on_target, root, "calc.py"));
  const std::vector<std::pair<std::string, json>> elsewhere = {
      {"read_file", {{"path", "tests/test_calc.py"}}},
      {"edit_file", {{"path", "calc.py"}}},
      {"apply_patch", {{"path", "tests/test_calc.py"}}}};
  const auto refused = screen_repair_scope(elsewhere, root, "calc.py");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "BLOCKED: verification recovery and semantic review are scoped to `/work/run/calc.py`. "
            "`/work/run/tests/test_calc.py` is outside the original bug target; do not repair test "
            "infrastructure or unrelated dependencies. Correct only the focused source file.");
  EXPECT_FALSE(screen_repair_scope(elsewhere, root, "")) << "no focused file, no scope";
}

}  // namespace
}  // namespace sivo::operator_::execute
