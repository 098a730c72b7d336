// The exports a code run was asked for, judged through the built binary once its execute phase has
// ended: a stand-in model that writes a placeholder where the request asked for an STL ends the run
// in error naming the file and what is wrong with it; one that writes a real STL is done.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "code_task_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

constexpr const char* kExportTask = "Write make_part.py that exports a unit triangle as part.stl";

const std::string kTriangleStl =
    "solid part\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n   vertex 0 1 0\n  "
    "endloop\n endfacet\nendsolid part\n";

// The model: its starter breakdown, research of an empty project, and an execute loop that writes
// the script and `stl` as the export.
std::unique_ptr<Lane> export_lane(const std::string& stl) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")}, json::object());
  lane->add_phase("about to start a task",
                  {Lane::turn({}, R"({"understood":"a script and its STL","plan":["write","export"]})")});
  lane->add_phase(
      kResearchMarker,
      {Lane::turn({}, "RESEARCH COMPLETE\n- the project is empty; the script and its STL are new")});
  lane->add_phase(
      kExecuteMarker,
      {Lane::turn({call("e1", "write_file",
                        {{"path", "make_part.py"}, {"content", "print('part.stl written')\n"}})}),
       Lane::turn({call("e2", "write_file", {{"path", "part.stl"}, {"content", stl}})}),
       Lane::turn({call("e3", "task_complete", {{"summary", "wrote make_part.py and part.stl"}})})});
  return lane;
}

struct ExportRun {
  std::string status;
  std::string finished;  // the closing event, as text
  fs::path project;
  std::string output;
};

ExportRun run_export(const std::string& stl, const std::string& session) {
  CodeNode n(export_lane(stl));
  EXPECT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path project = n.work.path() / "part";
  fs::create_directories(project);
  write(project / "README.md", "A printable part.\n");
  const auto started = n.start(session, kExportTask, project);
  EXPECT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end(session);
  const std::vector<json> events = n.finished_events(started.second.value("conversation_id", int64_t{0}));
  const json* finished = first_of(events, "op_run_finished");
  return {status_word(status), finished ? finished->dump() : std::string(), project, n.node->output()};
}

TEST(OperatorExportCheck, APlaceholderWhereAnStlWasAskedForEndsTheRunInError) {
  const ExportRun run = run_export("solid placeholder (the mesh goes here)\n", "export1");
  // The job's word for a run that ended in error: the person is asked to look.
  EXPECT_EQ(run.status, "needs-input") << run.finished << run.output;
  const std::string expected = "Task incomplete: requested output artifact(s) failed validation: " +
                               (run.project / "part.stl").string() + ": STL is too small to contain geometry";
  EXPECT_NE(run.finished.find(expected), std::string::npos) << run.finished;
  EXPECT_NE(run.finished.find("Could not complete the requested export: output artifact validation failed."),
            std::string::npos)
      << run.finished;
}

TEST(OperatorExportCheck, ARealStlExportIsDone) {
  const ExportRun run = run_export(kTriangleStl, "export2");
  EXPECT_EQ(run.status, "done") << run.finished << run.output;
  EXPECT_EQ(run.finished.find("failed validation"), std::string::npos) << run.finished;
  EXPECT_EQ(run.finished.find("no requested output artifact"), std::string::npos) << run.finished;
}

}  // namespace
}  // namespace sivo::e2e
