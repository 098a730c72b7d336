#include "operator/run_gates/progress_monitor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace sivo::operator_::run_gates {
namespace {

using nlohmann::json;

std::vector<std::string> names(const std::vector<ProgressClass>& classes) {
  std::vector<std::string> out;
  for (const auto c : classes) out.emplace_back(progress_class_name(c));
  return out;
}

TEST(ProgressMonitor, EachIterationIsClassifiedByItsCallsAndItsResults) {
  struct Case {
    const char* what;
    std::vector<MonitoredCall> calls;
    const char* result;
    std::vector<std::string> classes;
  };
  const Case cases[] = {
      {"a wait is desktop input", {{"computer_wait", json::object()}}, "waited", {"DesktopInput"}},
      {"a launch word wins over a written file",
       {{"bash", {{"command", "xdg-open out.txt > log.txt"}}}},
       "ok",
       {"AppLaunch"}},
      {"a copy writes a file", {{"bash", {{"command", "cp a.txt b.txt"}}}}, "copied", {"FileMutation"}},
      {"a pid in the results makes every shell call a launch",
       {{"bash", {{"command", "ls"}}}},
       "started, pid 4242",
       {"AppLaunch"}},
      {"an export format in the command", {{"bash", {{"command", "ls model.stl"}}}}, "listed", {"Artifact"}},
      {"reads and a refusal",
       {{"read_file", {{"path", "a.py"}}}},
       "[read_file] BLOCKED: repeat",
       {"Observation", "Guard"}},
      {"screen evidence words are a look",
       {{"task_list", json::object()}},
       "visible_windows: 2",
       {"Other", "Observation"}},
      {"a fetch", {{"web_fetch", {{"url", "http://x"}}}}, "page", {"Web"}},
      {"nothing named", {}, "quiet", {"Other"}},
  };
  for (const auto& c : cases) {
    ProgressMonitor m = start_progress_monitor(false, "fix the bug", {});
    const MonitorVerdict v = check_iteration_progress(m, 1, c.calls, c.result, {});
    EXPECT_EQ(names(v.classes), c.classes) << c.what;
  }
  ProgressMonitor m = start_progress_monitor(true, "press the button", {});
  check_iteration_progress(m, 1, {{"computer_wait", json::object()}}, "waited", {});
  EXPECT_EQ(m.desktop_inputs, 1u);
}

TEST(ProgressMonitor, AScreenThatDiffersOnlyInDigitsAndSpacesIsTheSameState) {
  ProgressMonitor m = start_progress_monitor(true, "open the app", {});
  const std::vector<MonitoredCall> look = {{"computer_capture", json::object()}};
  EXPECT_TRUE(check_iteration_progress(m, 1, look, "window at 10, 20\nclock 09:41", {}).state_changed);
  const MonitorVerdict again = check_iteration_progress(m, 2, look, "window at 11, 27\tclock 10:02", {});
  EXPECT_FALSE(again.state_changed);
  EXPECT_EQ(m.repeated_state_streak, 1u);
  EXPECT_TRUE(check_iteration_progress(m, 3, look, "a dialog opened", {}).state_changed);
  EXPECT_EQ(m.repeated_state_streak, 0u);
  // Each capture of the unchanged screen is saved under a fresh name: the name is no new state,
  // while a changed word beside it is.
  const auto shot = [](const char* uuid, const char* title) {
    return fmt::format(R"({{"path": "/u/screenshot_{}.png", "screen_evidence": {{"title": "{}"}}}})", uuid,
                       title);
  };
  EXPECT_TRUE(check_iteration_progress(m, 4, look, shot("3f2a9c1e-0b7d-4e5f-a6c8-d9e0f1a2b3c4", "Xev"), {})
                  .state_changed);
  EXPECT_FALSE(check_iteration_progress(m, 5, look, shot("be41d07a-ccf2-4a1b-9e3d-7f60ab12cd9e", "Xev"), {})
                   .state_changed);
  EXPECT_EQ(m.repeated_state_streak, 1u);
  EXPECT_TRUE(check_iteration_progress(m, 6, look, shot("be41d07a-ccf2-4a1b-9e3d-7f60ab12cd9e", "Xed"), {})
                  .state_changed);
}

TEST(ProgressMonitor, ANewFileIsProgressEvenInAFailedIteration) {
  ProgressMonitor m = start_progress_monitor(false, "fix the bug", {});
  const std::vector<MonitoredCall> edit = {{"write_file", {{"path", "a.py"}}}};
  const MonitorVerdict v = check_iteration_progress(m, 4, edit, "[bash] ERROR: tests failed", {"a.py"});
  EXPECT_TRUE(v.material);
  EXPECT_EQ(m.last_progress_iteration, 4u);
  EXPECT_EQ(m.failures_since_progress, 0u);
  // A requested format named in a result that did not fail is progress too.
  ProgressMonitor asked = start_progress_monitor(false, "export the part as model.stl", {});
  EXPECT_TRUE(check_iteration_progress(asked, 1, {{"bash", {{"command", "ls"}}}}, "wrote out/model.stl", {})
                  .material);
}

// Failing test runs with no new file, one per iteration.
MonitorVerdict fail_at(ProgressMonitor& m, uint32_t iteration) {
  return check_iteration_progress(m, iteration, {{"bash", {{"command", "python3 -m pytest -q"}}}},
                                  "[bash] FAILED tests/test_calc.py::test_add - AssertionError", {"calc.py"});
}

TEST(ProgressMonitor, FailuresWithoutProgressBringGuidanceEveryThirdIterationAtMost) {
  ProgressMonitor m = start_progress_monitor(false, "fix the bug", {"calc.py"});
  std::vector<uint32_t> guided;
  for (uint32_t i = 1; i <= 12; ++i) {
    const MonitorVerdict v = fail_at(m, i);
    if (!v.guidance) continue;
    guided.push_back(i);
    ASSERT_TRUE(v.record);
    EXPECT_EQ((*v.record)["schema"], "sivo.operator_cortex.v1");
    EXPECT_EQ((*v.record)["guidance"], *v.guidance);
    EXPECT_TRUE((*v.record)["hard_stop"].is_null());
    EXPECT_NE(v.guidance->find("tool failures or guard blocks are accumulating without progress"),
              std::string::npos);
    // No requested format: the sentence that asks for the visible result.
    EXPECT_NE(v.guidance->find("No final artifact extension is required for this task"), std::string::npos);
    // Past seven idle iterations the advice is the blunt one.
    EXPECT_NE(v.guidance->find(i < 8 ? "You are not making progress." : "STOP. You have repeated actions"),
              std::string::npos)
        << i;
  }
  EXPECT_EQ(guided, (std::vector<uint32_t>{5, 8, 11}));
}

TEST(ProgressMonitor, TheFirstHardStopEscalatesAndTheNextEndsThePhase) {
  ProgressMonitor m = start_progress_monitor(false, "fix the bug", {"calc.py"});
  std::vector<uint32_t> stops;
  std::optional<std::string> escalation;
  std::optional<std::string> end_text;
  for (uint32_t i = 1; i <= 26 && !end_text; ++i) {
    MonitorVerdict v = fail_at(m, i);
    if (!v.hard_stop) continue;
    stops.push_back(i);
    EXPECT_FALSE(v.guidance) << "no guidance where a hard stop applies";
    ASSERT_TRUE(v.record);
    EXPECT_EQ((*v.record)["hard_stop"], *v.hard_stop);
    if (v.escalation) escalation = v.escalation;
    if (v.end_text) end_text = v.end_text;
  }
  EXPECT_EQ(stops, (std::vector<uint32_t>{25, 26}));
  ASSERT_TRUE(escalation);
  EXPECT_NE(escalation->find("This is your LAST iteration before the run is ended."), std::string::npos);
  ASSERT_TRUE(end_text);
  EXPECT_TRUE(end_text->starts_with("INCOMPLETE - SIVO Cortex stopped this run:")) << *end_text;
}

TEST(ProgressMonitor, ADesktopRunThatRepeatsOneScreenIsStoppedSooner) {
  ProgressMonitor m = start_progress_monitor(true, "draw a cube in the app and save it as cube.png", {});
  std::vector<std::string> stalls;
  std::optional<uint32_t> stopped;
  for (uint32_t i = 1; i <= 12 && !stopped; ++i) {
    const MonitorVerdict v = check_iteration_progress(m, i, {{"computer_capture", json::object()}},
                                                      "visible_windows: the same canvas", {});
    if (v.guidance) stalls.push_back(*v.guidance);
    if (v.hard_stop) stopped = i;
  }
  ASSERT_FALSE(stalls.empty());
  EXPECT_NE(stalls[0].find("screen observations are repeating without new app state"), std::string::npos);
  EXPECT_NE(stalls[0].find("Success requires a verified output artifact with extension(s): .png."),
            std::string::npos)
      << stalls[0];
  EXPECT_EQ(stopped, 12u);
}

TEST(ProgressMonitor, FilesWithARequestedExtension) {
  const std::vector<std::string> files = {"a.STL", "b.obj", "c.stl.txt"};
  EXPECT_EQ(count_files_with_requested_extensions(files, {".stl", " OBJ "}), 2u);
  EXPECT_EQ(count_files_with_requested_extensions(files, {}), 3u);
  EXPECT_EQ(count_files_with_requested_extensions({}, {"stl"}), 0u);
}

TEST(ProgressMonitor, ArtifactsCountOnlyTheRequestedFormats) {
  EXPECT_EQ(artifact_count({"a.STL", "b.txt", "c.stl"}, {"stl"}), 2u);
  EXPECT_EQ(artifact_count({"a.stl", "b.txt"}, {}), 2u);
  EXPECT_EQ(artifact_count({"a.stl"}, {""}), 0u);
}

}  // namespace
}  // namespace sivo::operator_::run_gates
