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
      {"a standalone page is written, not researched in the app's own source",
       {.makes_deliverable = true},
       "read_file",
       {{"path", "src/main.cpp"}},
       "[read_file] BLOCKED: this is a standalone artifact build. Do NOT inspect the Sivora source tree; "
       "author the requested deliverable directly",
       true},
      {"a game build is sent to the studios instead",
       {.makes_deliverable = true, .creative_artifact = true},
       "search_content",
       {{"query", "render"}},
       "[search_content] BLOCKED: this is a creative artifact build. Do NOT inspect the Sivora source tree; "
       "use open_studio_app/drive_studio_app first",
       true},
      {"a deliverable build may still list its folder",
       {.makes_deliverable = true},
       "list_files",
       {{"path", "."}},
       nullptr,
       false},
      {"a run that makes no deliverable reads freely",
       {},
       "understand_codebase",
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

TEST(PhaseCallScreens, AnArtifactBuildDoesNotDriveTheDesktop) {
  const CallScreenFacts build{.builds_artifact = true};
  for (const char* tool : {"computer_capture", "computer_click", "open_app"}) {
    const auto refused = screen_phase_call(build, tool, json::object());
    ASSERT_TRUE(refused) << tool;
    EXPECT_EQ(refused->result,
              std::string("[") + tool +
                  "] BLOCKED: this is an artifact build, not a desktop-control task. Do not "
                  "capture or drive the desktop as a fallback. Stay in the build: retry "
                  "generate_image/generate_video if needed, write or edit the artifact files, "
                  "run browser verification, or report the real blocker honestly.");
    EXPECT_EQ(refused->note, std::string("Artifact build desktop tool blocked: ") + tool);
    EXPECT_TRUE(refused->counts);
  }
  // The build's own tools, a desktop task, one look at the screen, and a run that makes words pass.
  EXPECT_FALSE(screen_phase_call(build, "browser_screenshot", json::object()));
  EXPECT_FALSE(screen_phase_call({.desktop_task = true, .builds_artifact = true}, "computer_capture", {}));
  EXPECT_FALSE(
      screen_phase_call({.screen_look_only = true, .builds_artifact = true}, "computer_capture", {}));
  EXPECT_FALSE(screen_phase_call({}, "computer_capture", json::object()));
}

// A desktop task that names its application and asks for an STL file.
TEST(PhaseCallScreens, ANamedApplicationsOutputComesThroughTheApplication) {
  const CallScreenFacts desk{.desktop_task = true, .app_terms = {"freecad"}, .requested_formats = {"stl"}};
  const std::string writer =
      "BLOCKED: this appears to create or modify the requested output artifact with a "
      "standalone file/code writer.";
  const std::string before_app =
      "BLOCKED: this would create or modify the requested output artifact before "
      "the named application/tool has been launched";
  struct Case {
    const char* name;
    bool observed;
    const char* tool;
    json args;
    std::string refusal_start;  // empty: the call passes
  };
  const Case cases[] = {
      {"a script that writes the file", false, "bash", {{"command", "python3 make.py > part.stl"}}, writer},
      {"a script writer without redirection",
       true,
       "bash",
       {{"command", "python3 -c \"open('part.stl','w').write(s)\""}},
       writer},
      {"a write to the requested kind of file",
       true,
       "write_file",
       {{"path", "out/Part.STL"}, {"content", "solid"}},
       writer},
      {"a copy into place", true, "bash", {{"command", "ls && cp /tmp/a.stl ./part.stl"}}, writer},
      {"no mention of the format", false, "bash", {{"command", "pgrep -a freecad"}}, ""},
      {"the format before the application was seen",
       false,
       "edit_file",
       {{"path", "notes.txt"}, {"old_string", "a"}, {"new_string", "export the .stl next"}},
       before_app},
      {"once the application was seen",
       true,
       "edit_file",
       {{"path", "notes.txt"}, {"old_string", "a"}, {"new_string", "export the .stl next"}},
       ""},
      {"a call that launches the application itself",
       false,
       "bash",
       {{"command", "freecad --console export.py part.stl"}},
       before_app},
      {"one that shows its process",
       false,
       "bash",
       {{"command", "pgrep freecad && echo exporting part.stl"}},
       ""},
      {"other tools are not screened", false, "read_file", {{"path", "part.stl"}}, ""},
  };
  for (const auto& c : cases) {
    CallScreenFacts facts = desk;
    facts.named_app_observed = c.observed;
    const auto refused = screen_phase_call(facts, c.tool, c.args);
    if (c.refusal_start.empty()) {
      EXPECT_FALSE(refused) << c.name << ": " << refused->result;
      continue;
    }
    ASSERT_TRUE(refused) << c.name;
    EXPECT_TRUE(refused->text.starts_with(c.refusal_start)) << c.name << ": " << refused->text;
    EXPECT_EQ(refused->note, std::string("Named-tool standalone artifact creation blocked: ") + c.tool);
    EXPECT_TRUE(refused->counts) << c.name;
  }
  // Without a requested format every call passes; outside a desktop task the screen does not apply.
  CallScreenFacts no_format = desk;
  no_format.requested_formats.clear();
  EXPECT_FALSE(screen_phase_call(no_format, "write_file", {{"path", "part.stl"}}));
  CallScreenFacts code = desk;
  code.desktop_task = false;
  EXPECT_FALSE(screen_phase_call(code, "write_file", {{"path", "part.stl"}}));
}

TEST(PhaseCallScreens, TheApplicationsLaunchEvidence) {
  const std::vector<std::string> terms = {"blender"};
  EXPECT_TRUE(call_shows_app_launch_evidence(terms, "Blender started, PID 4242"));
  EXPECT_TRUE(call_shows_app_launch_evidence(terms, "visible_windows: [\"Blender 4\"]"));
  EXPECT_FALSE(call_shows_app_launch_evidence(terms, "blender.org documentation"));
  EXPECT_FALSE(call_shows_app_launch_evidence(terms, "gimp process 42 running"));
  EXPECT_FALSE(call_shows_app_launch_evidence({}, "process 42 running"));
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
