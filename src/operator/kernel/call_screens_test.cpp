#include "operator/kernel/call_screens.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string text_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Once the named application was seen running, a shell call that would start it again is answered
// with the already-running text; an inspection of it, another tool, or any call before it was seen
// runs.
TEST(CallScreens, ASecondStartOfTheRunningApplicationIsAnsweredNotRun) {
  const struct {
    const char* what;
    std::string tool;
    json args;
    bool observed;
    bool answered;
  } cases[] = {
      {"wine .exe sent to the background", "bash", {{"command", "wine ~/apps/CadPro.exe &"}}, true, true},
      {"an .exe under setsid", "bash", {{"command", "setsid ./CadPro.exe >/dev/null 2>&1"}}, true, true},
      {"a known program start", "bash", {{"command", "xdg-open drawing.svg"}}, true, true},
      {"the same start before the app was seen", "bash", {{"command", "wine ~/apps/CadPro.exe &"}}, false, false},
      {"a pgrep naming the .exe", "bash", {{"command", "pgrep -f CadPro.exe"}}, true, false},
      {"a window listing around the start", "bash", {{"command", "wmctrl -l; wine CadPro.exe &"}}, true, false},
      {"a command that starts nothing", "bash", {{"command", "ls ~/apps"}}, true, false},
      {"an empty command", "bash", {{"command", "   "}}, true, false},
      {"a command that is no text", "bash", {{"command", 7}}, true, false},
      {"another tool", "open_app", {{"name", "CadPro.exe"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScreenDecision d = screen_duplicate_app_launch(ToolCall{c.tool, c.args}, c.observed);
    ASSERT_EQ(d.answer.has_value(), c.answered);
    if (!d.answer) continue;
    EXPECT_EQ(*d.answer,
              "The requested desktop app is already running in current evidence. Continue with the existing "
              "window/process using screen_evidence, app resources, and desktop controls instead of launching "
              "another instance.");
    EXPECT_EQ(d.log, "Desktop-app duplicate named-app launch avoided: bash");
  }
}

TEST(CallScreens, ProgramLookupAndCommandForms) {
  sivo::testing::TempDir dir;
  fs::create_directories(dir.path() / "bin" / "adir");
  std::ofstream(dir.path() / "bin" / "tool");
  const MapEnv env{{"PATH", "/nonexistent:" + (dir.path() / "bin").string()}};
  EXPECT_TRUE(found_on_path(env, "tool"));
  EXPECT_FALSE(found_on_path(env, "adir")) << "a folder is no program";
  EXPECT_FALSE(found_on_path(env, "bin/tool")) << "a name with a slash";
  EXPECT_FALSE(found_on_path(MapEnv{}, "tool")) << "no PATH";

  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("Ma"), "TWE=");
  EXPECT_EQ(base64_encode("Man"), "TWFu");
  EXPECT_EQ(rescued_command_line("run.ps1", "ls"),
            "powershell -NoProfile -NonInteractive -EncodedCommand bABzAA==");
  EXPECT_EQ(rescued_command_line("cmd", R"(echo "hi")"), R"(cmd /c "echo \"hi\"")");
  EXPECT_EQ(rescued_command_line("tool", "mkdir out"), "mkdir out");
}

// The switch is read from the environment it is handed, at every call.
TEST(CallScreens, TheToolBusSwitchIsTheNodesOwn) {
  for (const auto& [value, on] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, false},
                                                                {"1", true},
                                                                {" TRUE ", true},
                                                                {"on", true},
                                                                {"yes", false},
                                                                {"0", false}}) {
    MapEnv env;
    if (value) env.set("SIVO_TOOL_BUS", *value);
    EXPECT_EQ(read_tool_bus_switch(env), on) << value.value_or("(unset)");
  }
  MapEnv changing;
  changing.set("SIVO_TOOL_BUS", "1");
  EXPECT_TRUE(read_tool_bus_switch(changing));
  changing.set("SIVO_TOOL_BUS", "0");
  EXPECT_FALSE(read_tool_bus_switch(changing)) << "a later value is read, not the first one kept";
}

TEST(CallScreens, FilePathSanity) {
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "git");
  const MapEnv env{{"PATH", dir.path().string()}};
  struct Case {
    const char* name;
    ToolCall call;
    std::optional<std::string> answer_starts;
    std::string tool_after;
  };
  const Case cases[] = {
      {"a program name",
       {"write_file", {{"path", "git"}, {"content", "x"}}},
       "ERROR: git is a program",
       "write_file"},
      {"a placeholder",
       {"read_file", {{"path", "<path>"}}},
       "ERROR: read_file needs a real file path",
       "read_file"},
      {"no path", {"write_file", {{"content", "x"}}}, "ERROR: write_file requires a path", "write_file"},
      {"command rescue",
       {"write_file", {{"path", "..."}, {"content", "cd x && mv a b"}}},
       std::nullopt,
       "bash"},
      {"path/to placeholder",
       {"str_replace", {{"path", "./path/to/file.js"}}},
       "The path ./path/to/file.js",
       "str_replace"},
      {"list_files placeholder is repaired", {"list_files", {{"path", "<dir>"}}}, std::nullopt, "list_files"},
      {"a real file",
       {"write_file", {{"path", "index.html"}, {"content", "rm -rf /"}}},
       std::nullopt,
       "write_file"},
  };
  for (auto c : cases) {
    const ScreenDecision d = screen_file_path(env, c.call);
    if (c.answer_starts) {
      ASSERT_TRUE(d.answer) << c.name;
      EXPECT_TRUE(d.answer->starts_with(*c.answer_starts)) << c.name << ": " << *d.answer;
    } else {
      EXPECT_FALSE(d.answer) << c.name;
    }
    EXPECT_EQ(c.call.name, c.tool_after) << c.name;
  }
  // A rescued command keeps the call's own intent sentence, as every rewrite of a call does.
  ToolCall rescued{"write_file", {{"path", "{path}"}, {"content", "mkdir out"}, {"_i", "Make the folder."}}};
  EXPECT_FALSE(screen_file_path(env, rescued).answer);
  EXPECT_EQ(rescued.args, (json{{"command", "mkdir out"}, {"_i", "Make the folder."}}));
  ToolCall untold{"write_file", {{"path", "..."}, {"content", "mkdir out"}}};
  (void)screen_file_path(env, untold);
  EXPECT_EQ(untold.args, (json{{"command", "mkdir out"}, {"_i", nullptr}}));
  ToolCall install{"bash", {{"command", "cd x && npm install left-pad"}}};
  EXPECT_TRUE(screen_dependency_install(install, true).answer);
  EXPECT_FALSE(screen_dependency_install(install, false).answer);
}

TEST(CallScreens, RewritingTheSameFileIsStopped) {
  sivo::testing::TempDir dir;
  const std::string page = (dir.path() / "index.html").string();
  WriteChurn churn;
  bool force = false;
  const std::optional<std::string> clean, failing = "button#count does nothing when clicked";
  ToolCall write{"write_file", {{"path", page}, {"content", "<html>v</html>"}}};
  EXPECT_FALSE(screen_write_churn(write, churn, false, clean, force).answer) << "a new file";
  std::ofstream(page) << "<html>v1</html>";
  EXPECT_FALSE(screen_write_churn(write, churn, false, clean, force).answer) << "second write";
  EXPECT_FALSE(screen_write_churn(write, churn, true, clean, force).answer) << "a cut reply does not count";
  EXPECT_FALSE(screen_write_churn(write, churn, false, failing, force).answer) << "third write, fixing: passes";
  const ScreenDecision refused = screen_write_churn(write, churn, false, clean, force);
  ASSERT_TRUE(refused.answer);
  EXPECT_TRUE(refused.answer->starts_with("Stopped: you have fully rewritten " + page + " 4 times"));
  ToolCall same{"write_file", {{"path", page}, {"content", "  <html>v1</html>\n"}}};
  EXPECT_NE(screen_write_churn(same, churn, false, clean, force).answer->find("already contains exactly"),
            std::string::npos);
  EXPECT_FALSE(force);
  screen_write_churn(same, churn, false, clean, force);
  EXPECT_TRUE(force) << "the second identical rewrite forces task_complete";
}

// The kernel rewrote the page deterministically after the model wrote it: the model writing its
// own text again writes what the file already holds, repaired, and is told so instead of undoing
// the repair; any other rewrite is still a rewrite.
TEST(CallScreens, ARewriteOfTheTextTheKernelRepairedIsAnsweredAsTheFileOnDisk) {
  sivo::testing::TempDir dir;
  const std::string page = (dir.path() / "index.html").string();
  std::ofstream(page) << "<button onclick=\"window.__sivoActions.go()\">";
  WriteChurn churn;
  churn.rewrites[page] = 2;
  churn.repaired_from[page] = "<button onclick=\"window.__actions.go()\">";
  bool force = false;
  const std::optional<std::string> clean, failing = "the button does nothing";
  ToolCall other{"write_file", {{"path", page}, {"content", "<p>something else</p>"}}};
  const ScreenDecision refused = screen_write_churn(other, churn, false, clean, force);
  ASSERT_TRUE(refused.answer);
  EXPECT_TRUE(refused.answer->starts_with("Stopped: you have fully rewritten")) << *refused.answer;
  ToolCall again{"write_file", {{"path", page}, {"content", "<button onclick=\"window.__actions.go()\">\n"}}};
  const ScreenDecision told = screen_write_churn(again, churn, false, failing, force);
  ASSERT_TRUE(told.answer);
  EXPECT_NE(told.answer->find("already contains exactly"), std::string::npos) << *told.answer;
  EXPECT_NE(told.answer->find("its check failed: the button does nothing"), std::string::npos) << *told.answer;
  EXPECT_EQ(churn.identical_rewrites, 1u);
}

// A rewrite identical to a file whose check failed is answered with that failure: the file is not
// done, and no finish is forced however often the same text comes back.
TEST(CallScreens, ARewriteIdenticalToAFileWhoseCheckFailedIsToldTheFailure) {
  sivo::testing::TempDir dir;
  const std::string page = (dir.path() / "index.html").string();
  std::ofstream(page) << "<button id=\"count\">Count</button>";
  WriteChurn churn;
  churn.rewrites[page] = 2;
  bool force = false;
  const std::optional<std::string> failing = "button#count does nothing when clicked";
  ToolCall same{"write_file", {{"path", page}, {"content", "<button id=\"count\">Count</button>\n"}}};
  for (int i = 0; i < 3; ++i) {
    const ScreenDecision told = screen_write_churn(same, churn, false, failing, force);
    ASSERT_TRUE(told.answer) << i;
    EXPECT_NE(told.answer->find("its check failed: button#count does nothing when clicked"), std::string::npos)
        << *told.answer;
    EXPECT_EQ(told.answer->find("the file is done"), std::string::npos) << *told.answer;
    EXPECT_EQ(told.answer->find("Call task_complete now"), std::string::npos) << *told.answer;
    EXPECT_FALSE(force) << "no finish is forced on a file that fails its check, write " << i;
  }
  EXPECT_EQ(churn.identical_rewrites, 3u);
}

TEST(CallScreens, ALineEditOfAMissingFileWithEnoughTextCreatesIt) {
  sivo::testing::TempDir dir;
  const std::string missing = (dir.path() / "index.html").string();
  const std::string forty(40, 'x'), forty_one = "  " + std::string(41, 'y') + "\n";
  struct Case {
    std::string tool;
    json args;
    bool rewritten;
  };
  std::ofstream(dir.path() / "there.html") << "<p>";
  const std::vector<Case> cases = {
      {"str_replace", {{"path", missing}, {"old_string", "a"}, {"new_string", forty}}, false},
      {"str_replace", {{"path", missing}, {"old_string", "a"}, {"new_string", forty_one}, {"_i", 3}}, true},
      {"replace_lines", {{"path", missing}, {"content", forty_one}}, true},
      {"str_replace", {{"path", (dir.path() / "there.html").string()}, {"new_string", forty_one}}, false},
      {"write_file", {{"path", missing}, {"content", forty_one}}, false},
      {"delete_lines", {{"path", missing}}, false},
  };
  for (const auto& c : cases) {
    ToolCall call{c.tool, c.args};
    const ScreenDecision d = screen_line_edit_of_missing_file(call);
    EXPECT_FALSE(d.answer);
    EXPECT_EQ(call.name == "write_file" && c.tool != "write_file", c.rewritten) << c.tool << c.args;
    if (!c.rewritten) continue;
    EXPECT_EQ(call.args["path"], missing);
    EXPECT_EQ(call.args["content"], forty_one) << "the text is written as given";
    EXPECT_EQ(call.args["_i"], c.args.value("_i", json()));
    EXPECT_EQ(d.log, c.tool + " on a missing file: creating it with the 44 bytes given");
  }
}

TEST(CallScreens, ScaffoldingIsRefusedOnlyInAOneFileTask) {
  for (const char* name : {"package.json", "site/README.md", "Dockerfile", "notes.md"}) {
    const ToolCall call{"write_file", {{"path", name}, {"content", "{}"}}};
    const ScreenDecision d = screen_single_file_scaffolding(call, true);
    ASSERT_TRUE(d.answer) << name;
    EXPECT_TRUE(d.answer->starts_with("Refused: the task asks for ONE self-contained HTML file. "))
        << *d.answer;
    EXPECT_FALSE(screen_single_file_scaffolding(call, false).answer) << name;
  }
  EXPECT_FALSE(screen_single_file_scaffolding({"write_file", {{"path", "index.html"}}}, true).answer);
  EXPECT_FALSE(screen_single_file_scaffolding({"read_file", {{"path", "package.json"}}}, true).answer);
}

TEST(CallScreens, AFileMovingTaskKeepsPlaceholdersAndHelperScriptsOutOfItsFolders) {
  sivo::testing::TempDir dir;
  const fs::path photos = dir.path() / "Photos";
  fs::create_directories(photos);
  const std::vector<std::string> named = {text_lower(fs::canonical(photos).string())};
  const fs::path helpers = dir.path() / "private" / "helpers";

  // A placeholder in a new subfolder: the folder is made, nothing is written.
  const fs::path keep = photos / "2024" / ".gitkeep";
  const ScreenDecision made =
      screen_folder_task_write({"write_file", {{"path", keep.string()}, {"content", ""}}}, named, helpers);
  ASSERT_TRUE(made.answer);
  EXPECT_FALSE(made.is_error);
  EXPECT_TRUE(fs::is_directory(keep.parent_path()));
  EXPECT_FALSE(fs::exists(keep));

  // A helper script goes to the private helpers folder.
  const ScreenDecision helped = screen_folder_task_write(
      {"write_file", {{"path", (photos / "move.sh").string()}, {"content", "mv a b\n"}}}, named, helpers);
  ASSERT_TRUE(helped.answer);
  EXPECT_FALSE(helped.is_error);
  EXPECT_NE(helped.answer->find((helpers / "move.sh").string()), std::string::npos) << *helped.answer;
  EXPECT_FALSE(fs::exists(photos / "move.sh"));
  std::ifstream in(helpers / "move.sh");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mv a b\n");
  EXPECT_EQ(fs::status(helpers).permissions() & fs::perms::others_all, fs::perms::none);

  // A real file, or a script outside the named folders, passes.
  EXPECT_FALSE(
      screen_folder_task_write({"write_file", {{"path", (photos / "list.txt").string()}}}, named, helpers)
          .answer);
  EXPECT_FALSE(
      screen_folder_task_write({"write_file", {{"path", (dir.path() / "move.sh").string()}}}, named, helpers)
          .answer);
}

}  // namespace
}  // namespace sivo::operator_::kernel
