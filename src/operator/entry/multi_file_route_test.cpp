// Which project route takes a build request that names a small set of files, and with which files.
#include "operator/entry/multi_file_route.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExpress =
    "Create an express server as two files, package.json and server.js, that answers GET /health";

TEST(MultiFileRoute, TheSwitchTurnsTheRoutesOff) {
  sivo::testing::TempDir dir;
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, true}, {"0", false},  {" off ", false}, {"false", false},
                        {"no", true},         {"yes", true}, {"OFF", true},    {"", true}};
  for (const auto& c : cases) {
    MapEnv env;
    if (c.value) env.set("SIVO_OPERATOR_SEQUENTIAL_MULTIFILE", *c.value);
    EXPECT_EQ(sequential_multifile_enabled(env), c.on) << c.value.value_or("(unset)");
    const MultiFileDecision d = decide_multi_file_route(kExpress, RequestRead{}, dir.path(), "", env);
    EXPECT_EQ(d.route, c.on ? MultiFileRoute::node : MultiFileRoute::none) << c.value.value_or("(unset)");
  }
}

TEST(MultiFileRoute, TheFilesChooseTheRoute) {
  sivo::testing::TempDir dir;
  const MapEnv env;
  std::string thirty = "Create these files:";
  for (int i = 1; i <= 30; ++i) thirty += " part" + std::to_string(i) + ".txt";
  const std::string thirty_one = thirty + " part31.txt";
  struct Case {
    std::string request;
    MultiFileRoute route;
    std::string label;
  };
  const Case cases[] = {
      {kExpress, MultiFileRoute::node, "Building one coherent Node project with shared context (2 files)."},
      {"Create app.py and utils.py for a tiny calculator", MultiFileRoute::python,
       "Building Python project file-by-file with shared context (2 files)."},
      {"Write app.py and README.md for a tiny calculator", MultiFileRoute::sequential,
       "Building 2 files one at a time (fresh focused context per file)."},
      // A Node file list without a server word is a plain library, built one file at a time.
      {"Create package.json and index.js for a string padding library", MultiFileRoute::sequential,
       "Building 2 files one at a time (fresh focused context per file)."},
      {thirty, MultiFileRoute::sequential,
       "Building 30 files one at a time (fresh focused context per file)."},
      {thirty_one, MultiFileRoute::none, ""},
      {"Create server.js for an express app", MultiFileRoute::none, ""},
      // A server request is one Node project only when it counts its files, names that many, and
      // keeps them under the package.json's folder; else its files are built one at a time.
      {"Create an express server as three files, package.json and server.js, that answers GET /health",
       MultiFileRoute::sequential,
       "Building 2 files one at a time (fresh focused context per file)."},
      {"Create an express server as two files, app/package.json and lib/server.js, that answers GET /health",
       MultiFileRoute::sequential, "Building 2 files one at a time (fresh focused context per file)."},
      // No build verb, the single-file marker, or a path out of the folder.
      {"Explain package.json and server.js of an express server", MultiFileRoute::none, ""},
      {"[sivo-single-file] Create an express server with package.json and server.js", MultiFileRoute::none,
       ""},
  };
  for (const auto& c : cases) {
    const MultiFileDecision d = decide_multi_file_route(c.request, RequestRead{}, dir.path(), "", env);
    EXPECT_EQ(d.route, c.route) << c.request;
    EXPECT_EQ(d.label, c.label) << c.request;
  }
  const MultiFileDecision node = decide_multi_file_route(kExpress, RequestRead{}, dir.path(), "", env);
  EXPECT_EQ(node.files, (std::vector<std::string>{(dir.path() / "package.json").string(),
                                                  (dir.path() / "server.js").string()}));
}

TEST(MultiFileRoute, AReadThatSaysAWholeProjectOrNoChangesTakesNone) {
  sivo::testing::TempDir dir;
  const MapEnv env;
  RequestRead whole;
  whole.makes = "program";
  whole.how_much = "whole_project";
  EXPECT_EQ(decide_multi_file_route(kExpress, whole, dir.path(), "", env).route, MultiFileRoute::none);
  RequestRead desktop;
  desktop.makes = "drive_this_computer";
  EXPECT_EQ(decide_multi_file_route(kExpress, desktop, dir.path(), "", env).route, MultiFileRoute::none);
}

TEST(MultiFileRoute, RequestedFilesAlreadyThereDoNotCount) {
  sivo::testing::TempDir dir;
  const MapEnv env;
  // Without an explicit project list (no server words needed, the read rules the list out), the
  // requested files still to write make the set.
  RequestRead no_list;
  no_list.changes_files = Tristate::no;
  const std::string request = "Create notes.md, todo.md and plan.md";
  EXPECT_EQ(decide_multi_file_route(request, no_list, dir.path(), "", env).files.size(), 3u);
  std::ofstream(dir.path() / "notes.md") << "kept";
  const MultiFileDecision d = decide_multi_file_route(request, no_list, dir.path(), "", env);
  EXPECT_EQ(d.route, MultiFileRoute::sequential);
  EXPECT_EQ(d.files,
            (std::vector<std::string>{(dir.path() / "todo.md").string(), (dir.path() / "plan.md").string()}));
  std::ofstream(dir.path() / "todo.md") << "kept";
  EXPECT_EQ(decide_multi_file_route(request, no_list, dir.path(), "", env).route, MultiFileRoute::none);
}

}  // namespace
}  // namespace sivo::operator_
