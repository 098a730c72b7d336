#include "operator/execute/desktop_bootstrap.h"

#include <gtest/gtest.h>

#include "core/process.h"
#include "core/testing/run_awaitable.h"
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
  // A program folder's own listing is shown whole, however many entries it holds.
  for (int i = 0; i < 45; ++i)
    home.write("Downloads/O'Brien3D-app/entry-" + std::to_string(10 + i) + ".dat", "x");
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
        "-- " + folder + "/res/menu.xml --\n2:<item>Export STL</item>\n", std::string(" entry-54.dat\n")})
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

// The observations are capped by characters, not bytes: 12,000 two-byte letters pass whole.
TEST(DesktopBootstrap, TheObservationsAreCappedByCharacters) {
  std::string letters;
  for (int i = 0; i < 12000; ++i) letters += "\xc3\xa9";
  EXPECT_EQ(bootstrap_message("Open the drawing app", {letters}).find("[truncated]"), std::string::npos);
  const std::string longer = bootstrap_message("Open the drawing app", {letters + "x"});
  EXPECT_NE(longer.find(letters + "\n[truncated]"), std::string::npos);
}

// The first look as a run meets it: the baseline calls announced together before they run, every
// result told to the panel, the launcher search and the candidate
// call for the named application, a dialog answered with Return and then Escape while it stays
// (the desktop given its pause after each key), and one message holding every observation.
TEST(DesktopBootstrap, TheFirstLookRunsItsStepsInOrderAndHandsOverEveryObservation) {
  struct Ports final : DesktopLookPorts {
    std::vector<json> events;
    std::vector<std::string> calls;
    std::vector<std::string> keys;
    std::vector<std::chrono::milliseconds> pauses;
    boost::asio::awaitable<std::string> call(std::string tool, json args) override {
      calls.push_back(tool);
      if (tool == "computer_window") co_return std::string("window: Welcome");
      if (tool == "computer_capture") co_return result_with_dialog("Welcome");
      if (tool == "computer_key") {
        keys.push_back(args.value("keys", ""));
        co_return keys.size() == 1 ? result_with_dialog("Welcome") : std::string("{\"ok\":true}");
      }
      co_return std::string("survey ok");
    }
    void emit(json event) override { events.push_back(std::move(event)); }
    boost::asio::awaitable<desktop::LauncherChoice> installed_launchers(std::vector<std::string>) override {
      co_return desktop::LauncherChoice{.report = "No matching installed desktop launcher found.\n"};
    }
    boost::asio::awaitable<void> settle(std::chrono::milliseconds pause) override {
      pauses.push_back(pause);
      co_return;
    }
  } ports;
  const std::string message =
      sivo::testing::run_awaitable(desktop_bootstrap_message("Export the bracket as STL in FreeCAD", ports));

  EXPECT_EQ(ports.calls, (std::vector<std::string>{"computer_window", "computer_capture", "bash", "bash",
                                                   "computer_key", "computer_key"}));
  EXPECT_EQ(ports.keys, (std::vector<std::string>{"Return", "Escape"}));
  EXPECT_EQ(ports.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(350),
                                                                   std::chrono::milliseconds(350)}));
  ASSERT_GE(ports.events.size(), 5u);
  EXPECT_EQ(ports.events[0].value("label", ""), "Checking the desktop and nearby files.");
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(ports.events[i].value("type", ""), "tool_call") << i;
  size_t results = 0;
  for (const auto& e : ports.events) {
    if (e.value("type", "") == "op_thinking") continue;
    EXPECT_EQ(e.value("iteration", -1), 0) << e.dump();
    EXPECT_EQ(e.value("phase", ""), "execute") << e.dump();
    if (e.value("type", "") != "tool_result") continue;
    ++results;
    EXPECT_FALSE(e.value("result", "").empty()) << e.dump();
  }
  EXPECT_EQ(results, 7u) << "three baseline calls, the launcher search, the candidate call, two keys";
  EXPECT_TRUE(message.starts_with("Execution starting desktop/local observation results:\n"
                                  "[computer_window] window: Welcome\n---\n[computer_capture] "))
      << message.substr(0, 200);
  for (const char* seen : {"[bash] survey ok", "[installed_launcher] No matching installed desktop launcher",
                           "[computer_key] "})
    EXPECT_NE(message.find(seen), std::string::npos) << seen;
  EXPECT_TRUE(message.ends_with("remain unverified."));
}

}  // namespace
}  // namespace sivo::operator_::execute
