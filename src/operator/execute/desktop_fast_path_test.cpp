#include "operator/execute/desktop_fast_path.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "operator/kernel/transcript.h"

namespace sivo::operator_::execute {
namespace {

using nlohmann::json;
using sivo::testing::TempDir;

// Window evidence whose suggested actions hold one possible modal dialog.
json evidence_with_dialog(const std::string& title, int x, int y, int w, int h, json extra = json::object()) {
  json window = {{"id", "0x1"}, {"title", title}, {"geometry", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}};
  window.update(extra);
  return {{"suggested_next_actions",
           json::array({{{"type", "possible_modal_dialog"}, {"window", window}},
                        {{"type", "other"}, {"window", {{"title", "Export"}}}}})}};
}

TEST(DesktopFastPath, AFileDialogIsFilledInFiveSteps) {
  TempDir home;
  std::filesystem::create_directories(home.path() / "Desktop");
  const std::string request = "Export a red castle tower as STL";
  const json dialog = evidence_with_dialog("Export STL", 100, 50, 800, 600);
  struct Step {
    const char* tool;
    json args;
    const char* label_start;
  };
  const Step steps[] = {
      {"computer_click", {{"x", 372}, {"y", 590}, {"button", 1}}, "File dialog detected: SIVO focused"},
      {"computer_key", {{"keys", "ctrl+a"}}, "File dialog detected: SIVO selected"},
      {"computer_key", {{"keys", "BackSpace"}}, "File dialog detected: SIVO cleared"},
      {"computer_type",
       {{"text", (home.path() / "Desktop" / "sivo_red_castle_tower_export.stl").string()}},
       "File dialog detected: SIVO typed the requested output artifact path"},
      {"computer_key", {{"keys", "Return"}}, "File dialog detected: SIVO submitted"},
  };
  for (uint32_t i = 0; i < 5; ++i) {
    const auto planned = plan_file_dialog_step(request, dialog, i, home.path());
    ASSERT_TRUE(planned.has_value()) << i;
    EXPECT_EQ(planned->tool, steps[i].tool) << i;
    EXPECT_EQ(planned->args, steps[i].args) << i;
    EXPECT_TRUE(planned->label.starts_with(steps[i].label_start)) << planned->label;
    EXPECT_EQ(planned->signature, "export stl:100:50:800:600");
    EXPECT_TRUE(planned->save_dialog);
    EXPECT_EQ(planned->final_step, i == 4);
  }
  EXPECT_FALSE(plan_file_dialog_step(request, dialog, 5, home.path()).has_value());

  // Where a framed dialog stands on the screen is where it is clicked.
  const json framed = evidence_with_dialog("Save As", 0, 20, 500, 400, {{"screen", {{"x", 100}, {"y", 70}}}});
  EXPECT_EQ(plan_file_dialog_step(request, framed, 0, home.path())->args,
            (json{{"x", 270}, {"y", 430}, {"button", 1}}));

  // Without a Desktop folder the path is in HOME; without HOME in /tmp; a Windows program is given
  // the name alone.
  TempDir bare;
  EXPECT_EQ(plan_file_dialog_step("export the model as stl", dialog, 3, bare.path())->args["text"],
            (bare.path() / "sivo_artifact_export.stl").string());
  EXPECT_EQ(plan_file_dialog_step("export the model as stl", dialog, 3, {})->args["text"],
            "/tmp/sivo_artifact_export.stl");
  json wine = dialog;
  wine["app_control_evidence"] = {{"primary_app_window", {{"title", "Bracket - modeler.exe"}}}};
  EXPECT_EQ(plan_file_dialog_step(request, wine, 3, home.path())->args["text"],
            "sivo_red_castle_tower_export.stl");
}

TEST(DesktopFastPath, OnlyALargeFileDialogForARequestThatMakesSomethingIsPlanned) {
  const struct {
    const char* what;
    const char* request;
    json evidence;
  } cases[] = {
      {"a confirmation", "Export the bracket as STL", evidence_with_dialog("Save changes?", 100, 50, 800, 600)},
      {"too narrow", "Export the bracket as STL", evidence_with_dialog("Save As", 100, 50, 400, 600)},
      {"too low", "Export the bracket as STL", evidence_with_dialog("Save As", 100, 50, 800, 259)},
      {"no dialog word", "Export the bracket as STL", evidence_with_dialog("Event Tester", 100, 50, 800, 600)},
      {"nothing made", "Tell me what the window shows", evidence_with_dialog("Save As", 100, 50, 800, 600)},
      {"a dialog entry without its window",
       "Export the bracket as STL",
       {{"suggested_next_actions", json::array({{{"type", "possible_modal_dialog"}}})}}},
      {"no suggestions", "Export the bracket as STL", json::object()},
      {"a title that is no text", "Export the bracket as STL", evidence_with_dialog("Save As", 100, 50, 800, 600, {{"title", 7}})},
      {"a type that is no text",
       "Export the bracket as STL",
       {{"suggested_next_actions", json::array({{{"type", 3}, {"window", {{"title", "Save As"}}}}})}}},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(plan_file_dialog_step(c.request, c.evidence, 0, "/nonexistent").has_value()) << c.what;
}

TEST(DesktopFastPath, AnOpenDialogIsHandedTheBestLocalModel) {
  TempDir dir;
  const auto cube = dir.write("assets/cube.stl", "solid cube");
  const auto chair = dir.write("assets/chair.stl", "solid chair");
  json evidence = evidence_with_dialog("Open File", 10, 10, 800, 600);
  evidence["app_control_evidence"] = {
      {"resource_evidence",
       {{"native_asset_items",
         json::array({{{"path", chair.string()}, {"name", "Chair"}, {"category", "Furniture"}},
                      {{"path", cube.string()}, {"name", "Cube"}, {"category", "Geometric shapes"}},
                      {{"path", "/nonexistent/box.stl"}, {"name", "Box"}, {"category", "Geometric"}},
                      {{"path", 12}, {"name", "Cube"}, {"category", "Geometric"}},
                      {{"path", chair.string()}, {"name", false}, {"category", 1}}})}}}};
  const auto planned = plan_file_dialog_step("Make a cube and export it", evidence, 3, dir.path());
  ASSERT_TRUE(planned.has_value());
  EXPECT_FALSE(planned->save_dialog);
  EXPECT_EQ(planned->args["text"], cube.string());
  EXPECT_TRUE(planned->label.find("best local model handoff path") != std::string::npos);

  // Without assets a file of the requested format is looked for: a handoff file first, an export
  // last.
  TempDir home;
  home.write("Downloads/bracket_export.stl", "x");
  const auto handoff = home.write("Documents/deep/bracket_input.stl", "x");
  home.write("Desktop/notes.txt", "x");
  const json plain = evidence_with_dialog("Import", 10, 10, 800, 600);
  EXPECT_EQ(plan_file_dialog_step("Import the bracket STL", plain, 3, home.path())->args["text"],
            handoff.string());
  EXPECT_EQ(dialog_path_text("/home/u/model.stl",
                             json{{"app_control_evidence", {{"primary_app_window", {{"class", "Wine"}}}}}}),
            "Z:\\home\\u\\model.stl");
  EXPECT_EQ(dialog_path_text("/home/u/model.stl", plain), "/home/u/model.stl");
}

TEST(DesktopFastPath, EachDialogIsCountedFromItsFirstStep) {
  TempDir home;
  const std::string request = "Export the bracket as STL";
  const json first = evidence_with_dialog("Save As", 100, 50, 800, 600);
  DesktopSituations situations;
  DialogSteps& steps = situations.file_dialog;
  std::vector<std::string> tools;
  for (int i = 0; i < 3; ++i)
    tools.push_back(visible_desktop_action(request, first, situations, home.path())->tool);
  EXPECT_EQ(tools, (std::vector<std::string>{"computer_click", "computer_key", "computer_key"}));
  EXPECT_EQ(steps.count, 3u);
  // Another dialog starts again with its click.
  const json second = evidence_with_dialog("Save As", 120, 60, 800, 600);
  const auto restarted = visible_desktop_action(request, second, situations, home.path());
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ(restarted->tool, "computer_click");
  EXPECT_EQ(steps.signature, "save as:120:60:800:600");
  EXPECT_EQ(steps.count, 1u);
  // With no dialog in front nothing is queued and the count is gone.
  EXPECT_FALSE(visible_desktop_action(request, json::object(), situations, home.path()).has_value());
  EXPECT_EQ(steps.count, 0u);
  EXPECT_TRUE(steps.signature.empty());
  // After the last step the dialog still in front leaves the turn to the model once, then starts over.
  DesktopSituations done{.file_dialog = {.signature = "save as:100:50:800:600", .count = 5}};
  EXPECT_FALSE(visible_desktop_action(request, first, done, home.path()).has_value());
  EXPECT_EQ(visible_desktop_action(request, first, done, home.path())->tool, "computer_click");
  EXPECT_TRUE(done.dialog.signature.empty()) << "a file dialog is not a non-input dialog";
}

TEST(DesktopFastPath, ADialogThatTakesNoInputIsClosedThenLookedAt) {
  const json deaf = evidence_with_dialog("Update available", 300, 200, 400, 200, {{"accepts_input", false}});
  // Even attempts close the window through the window manager, odd ones capture afresh.
  const auto closing = desktop_dialog_recovery_call(deaf, 0);
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->tool, "computer_close_window");
  EXPECT_EQ(closing->args, (json{{"window", "0x1"}}));
  EXPECT_EQ(closing->signature, "update available:300:200:400:200");
  EXPECT_TRUE(closing->reason.starts_with("Non-input desktop dialog detected: SIVO closed"))
      << closing->reason;
  const auto looking = desktop_dialog_recovery_call(deaf, 1);
  ASSERT_TRUE(looking.has_value());
  EXPECT_EQ(looking->tool, "computer_capture");
  EXPECT_EQ(looking->args, json::object());
  EXPECT_EQ(desktop_dialog_recovery_call(deaf, 2)->tool, "computer_close_window");

  // Dialogs the recovery leaves alone.
  const struct {
    const char* why;
    json evidence;
  } left[] = {
      {"takes input",
       evidence_with_dialog("Update available", 300, 200, 400, 200, {{"accepts_input", true}})},
      {"input unknown", evidence_with_dialog("Update available", 300, 200, 400, 200)},
      {"file dialog", evidence_with_dialog("Save As", 300, 200, 600, 400, {{"accepts_input", false}})},
      {"toolbar", evidence_with_dialog("Drawing Toolbar", 300, 200, 400, 200, {{"accepts_input", false}})},
      {"device window",
       evidence_with_dialog("Device Window 2", 300, 200, 400, 200, {{"accepts_input", false}})},
      {"too narrow",
       evidence_with_dialog("Update available", 300, 200, 219, 200, {{"accepts_input", false}})},
      {"too low", evidence_with_dialog("Update available", 300, 200, 400, 89, {{"accepts_input", false}})},
      {"no id",
       evidence_with_dialog("Update available", 300, 200, 400, 200, {{"accepts_input", false}, {"id", 7}})},
      {"first entry has no window",
       {{"suggested_next_actions",
         json::array({{{"type", "possible_modal_dialog"}}, deaf["suggested_next_actions"][0]})}}},
      {"no suggestions", json::object()},
  };
  for (const auto& c : left) EXPECT_FALSE(desktop_dialog_recovery_call(c.evidence, 0).has_value()) << c.why;
  EXPECT_TRUE(desktop_dialog_recovery_call(
                  evidence_with_dialog("Update available", 300, 200, 220, 90, {{"accepts_input", false}}), 0)
                  .has_value())
      << "220 x 90 is large enough";
}

TEST(DesktopFastPath, TheDialogRecoveryComesBeforeTheFileDialogAndCountsItsOwnSituation) {
  TempDir home;
  const std::string request = "Export the bracket as STL";
  const json deaf = evidence_with_dialog("Update available", 300, 200, 400, 200, {{"accepts_input", false}});
  DesktopSituations situations{.file_dialog = {.signature = "save as:100:50:800:600", .count = 2}};
  std::vector<std::string> tools;
  for (int i = 0; i < 3; ++i)
    tools.push_back(visible_desktop_action(request, deaf, situations, home.path())->tool);
  EXPECT_EQ(tools,
            (std::vector<std::string>{"computer_close_window", "computer_capture", "computer_close_window"}));
  EXPECT_EQ(situations.dialog.count, 3u);
  EXPECT_EQ(situations.file_dialog.count, 2u) << "the file dialog's count is its own";
  // Another non-input dialog starts again by closing it.
  const json other = evidence_with_dialog("Tip of the day", 300, 200, 400, 200, {{"accepts_input", false}});
  situations.dialog.count = 1;
  EXPECT_EQ(visible_desktop_action(request, other, situations, home.path())->tool, "computer_close_window");
  EXPECT_EQ(situations.dialog.signature, "tip of the day:300:200:400:200");
  EXPECT_EQ(situations.dialog.count, 1u);
}

TEST(DesktopFastPath, ARedirectIsLoggedWithBothCallsSummarized) {
  EXPECT_EQ(summarize_tool_call("computer_key", {{"keys", "ctrl+s"}}), R"(computer_key({"keys":"ctrl+s"}))");
  const std::string long_text(400, 'a');
  const std::string summary = summarize_tool_call("computer_type", {{"text", long_text}});
  EXPECT_EQ(summary.size(), std::string("computer_type(").size() + 220 + 3 + 1) << summary;
  EXPECT_TRUE(summary.ends_with("...)")) << summary;
  EXPECT_EQ(
      desktop_redirect_line(4, "visible_desktop_state", json::object(), "computer_close_window",
                            {{"window", "0x1"}}, "closed\n  it"),
      R"([OperatorDesktop] iteration 4 redirect visible_desktop_state({}) -> computer_close_window({"window":"0x1"}): closed it)");
  const std::string line =
      desktop_redirect_line(1, "a", json::object(), "b", json::object(), std::string(500, 'r'));
  EXPECT_TRUE(line.ends_with(std::string(320, 'r') + "...")) << line;
}

TEST(DesktopFastPath, TheActionIsTheTurnsOneToolCall) {
  const DesktopFastAction action{.tool = "computer_key", .args = {{"keys", "ctrl+a"}}, .reason = "select it"};
  const json reply = desktop_fast_reply(action, "desktop_fast_7");
  const auto calls = kernel::extract_reply_tool_calls(reply);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "desktop_fast_7");
  EXPECT_EQ(calls[0].name, "computer_key");
  EXPECT_EQ(calls[0].arguments, action.args);
  EXPECT_EQ(kernel::reply_assistant_content(reply)[0]["text"], "High-confidence visible desktop action: select it");
}

}  // namespace
}  // namespace sivo::operator_::execute
