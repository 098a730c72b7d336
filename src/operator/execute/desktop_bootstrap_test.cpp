#include "operator/execute/desktop_bootstrap.h"

#include <gtest/gtest.h>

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
