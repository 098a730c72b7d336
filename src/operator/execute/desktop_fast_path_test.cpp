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
                      {{"path", "/nonexistent/box.stl"}, {"name", "Box"}, {"category", "Geometric"}}})}}}};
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
  DialogSteps steps;
  std::vector<std::string> tools;
  for (int i = 0; i < 3; ++i) tools.push_back(visible_desktop_action(request, first, steps, home.path())->tool);
  EXPECT_EQ(tools, (std::vector<std::string>{"computer_click", "computer_key", "computer_key"}));
  EXPECT_EQ(steps.count, 3u);
  // Another dialog starts again with its click.
  const json second = evidence_with_dialog("Save As", 120, 60, 800, 600);
  const auto restarted = visible_desktop_action(request, second, steps, home.path());
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ(restarted->tool, "computer_click");
  EXPECT_EQ(steps.signature, "save as:120:60:800:600");
  EXPECT_EQ(steps.count, 1u);
  // With no dialog in front nothing is queued and the count is gone.
  EXPECT_FALSE(visible_desktop_action(request, json::object(), steps, home.path()).has_value());
  EXPECT_EQ(steps.count, 0u);
  EXPECT_TRUE(steps.signature.empty());
  // After the last step the dialog still in front leaves the turn to the model once, then starts over.
  DialogSteps done{.signature = "save as:100:50:800:600", .count = 5};
  EXPECT_FALSE(visible_desktop_action(request, first, done, home.path()).has_value());
  EXPECT_EQ(visible_desktop_action(request, first, done, home.path())->tool, "computer_click");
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
