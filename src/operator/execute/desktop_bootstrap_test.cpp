#include "operator/execute/desktop_bootstrap.h"

#include <gtest/gtest.h>

#include "core/process.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_::execute {
namespace {

using nlohmann::json;

std::vector<std::string> names(const std::vector<std::pair<std::string, json>>& calls) {
  std::vector<std::string> out;
  for (const auto& [name, args] : calls) out.push_back(name);
  return out;
}

TEST(DesktopBootstrap, BaselineCallsFollowTheRequest) {
  const struct {
    const char* request;
    std::vector<std::string> calls;
  } cases[] = {
      {"Open the drawing app and export an STL", {"computer_window", "computer_capture", "bash"}},
      {"Open the drawing app, but do not use bash", {"computer_window", "computer_capture"}},
      {"Use exactly one computer_capture and tell me what is on screen", {"computer_capture"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(baseline_observation_calls(c.request)), c.calls) << c.request;
  const auto calls = baseline_observation_calls("Open the drawing app");
  EXPECT_NE(calls[2].second["command"].get<std::string>().find("Basic desktop automation helpers:"),
            std::string::npos);
}

TEST(DesktopBootstrap, TheNamedApplicationsLocalCandidatesAreInspected) {
  EXPECT_TRUE(candidate_inspection_calls("Open the drawing app and export an STL").empty());
  const auto calls = candidate_inspection_calls("Export the bracket as STL in FreeCAD");
  ASSERT_EQ(names(calls), std::vector<std::string>{"bash"});
  EXPECT_EQ(calls[0].second["timeout_sec"], 45);
  const std::string command = calls[0].second["command"];
  EXPECT_TRUE(command.starts_with("terms=('freecad')\noutput_terms=('.stl')\n")) << command.substr(0, 80);

  // The script as the shell runs it: a name with a quote in it stays one word, a folder and an
  // installer that hold it are listed, the folder with its menu file and the file's export line; a
  // file of another kind is not a candidate.
  sivo::testing::TempDir home;
  home.write("Downloads/O'Brien3D-app/res/menu.xml", "<ui>\n<item>Export STL</item>\n</ui>\n");
  home.write("Downloads/O'Brien3D-setup.zip", "not really a zip");
  home.write("Documents/O'Brien3D-notes.odt", "notes");
  const auto quoted = candidate_inspection_calls("Export the bracket as STL with O'Brien3D");
  ASSERT_EQ(quoted.size(), 1u);
  ProcessSpec spec;
  spec.program = "bash";
  spec.args = {"-c", quoted[0].second["command"].get<std::string>()};
  spec.env = {{"HOME", home.path().string()}};
  spec.time_limit = std::chrono::seconds(60);
  const auto ran = run_process(spec);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  const std::string folder = (home.path() / "Downloads" / "O'Brien3D-app").string();
  for (const std::string& part :
       {std::string("Named-tool candidate metadata (matched requested name terms):\n"),
        "== " + folder + " ==\n",
        "== " + (home.path() / "Downloads" / "O'Brien3D-setup.zip").string() + " ==\n",
        "Installed/extracted app resource evidence (commands, menus, scripts, translators, docs):\n" +
            folder + "/res/menu.xml\n",
        "-- " + folder + "/res/menu.xml --\n2:<item>Export STL</item>\n"})
    EXPECT_NE(ran->out.find(part), std::string::npos) << part << "\n" << ran->out;
  EXPECT_EQ(ran->out.find("notes.odt =="), std::string::npos) << ran->out;
  EXPECT_EQ(ran->out.find("No matching local installer/app/archive candidates found."), std::string::npos);

  spec.env = {{"HOME", (home.path() / "Documents").string()}};
  spec.args = {
      "-c", candidate_inspection_calls("Export it with Zq9Nothing")[0].second["command"].get<std::string>()};
  const auto none = run_process(spec);
  ASSERT_TRUE(none.has_value());
  EXPECT_NE(none->out.find("No matching local installer/app/archive candidates found."), std::string::npos)
      << none->out;
}

// A capture or key result whose window evidence suggests one window.
std::string result_with_dialog(const std::string& title) {
  return json{
      {"ok", true},
      {"screen_evidence",
       {{"suggested_next_actions", {{{"type", "possible_modal_dialog"}, {"window", {{"title", title}}}}}}}}}
      .dump(2);
}

TEST(DesktopBootstrap, OnlyADialogThatIsNoFileDialogIsAnswered) {
  const struct {
    std::string result;
    std::optional<std::string> title;
    bool confirmation;
  } cases[] = {
      {result_with_dialog("Welcome"), "Welcome", false},
      // Return would take the default answer of a question nobody has read.
      {result_with_dialog("Save Changes?"), "Save Changes?", true},
      // A file dialog is the run's work, never the probe's.
      {result_with_dialog("Save As"), std::nullopt, false},
      {result_with_dialog("Open File"), std::nullopt, false},
      {result_with_dialog("Untitled - Editor"), std::nullopt, false},
      {json{{"ok", true}, {"screen_evidence", {{"suggested_next_actions", json::array()}}}}.dump(),
       std::nullopt, false},
      {"NOT RUN: computer_key drives this machine's desktop", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto dialog = blocking_dialog(c.result);
    ASSERT_EQ(dialog.has_value(), c.title.has_value()) << c.result;
    if (!dialog) continue;
    EXPECT_EQ(dialog->title, *c.title);
    EXPECT_EQ(dialog->confirmation, c.confirmation) << dialog->title;
  }
}

TEST(DesktopBootstrap, TheMessageIsClippedAndNamesWhatToDoNext) {
  const std::string message = bootstrap_message(
      "Open the drawing app",
      {"[computer_window]\n" + std::string(9000, 'w'), "[computer_capture]\n" + std::string(9000, 'c')});
  EXPECT_TRUE(
      message.starts_with("Execution starting desktop/local observation results:\n[computer_window]"));
  EXPECT_NE(message.find("\n[truncated]\n"), std::string::npos);
  EXPECT_LT(message.size(), 12500u);
  EXPECT_NE(message.find("If the named tool is not available from current evidence"), std::string::npos);
  EXPECT_TRUE(message.ends_with("remain unverified."));
  const std::string short_one = bootstrap_message("Open the drawing app", {"[bash]\nok"});
  EXPECT_NE(short_one.find("[bash]\nok\n\nIf the named tool"), std::string::npos) << short_one;
  EXPECT_EQ(short_one.find("[truncated]"), std::string::npos);
}

}  // namespace
}  // namespace sivo::operator_::execute
