#include "operator/execute/desktop_redirects.h"

#include <gtest/gtest.h>

#include "operator/execute/desktop_fast_path.h"
#include "operator/kernel/transcript.h"

namespace sivo::operator_::execute {
namespace {

using nlohmann::json;

DesktopCall click(int x, int y) { return {"computer_click", {{"x", x}, {"y", y}, {"button", 1}}}; }

json menu_row(const std::string& id, const std::string& label, int x, int y, json extra = json::object()) {
  json row = {{"id", id},
              {"label", label},
              {"tool", "computer_click"},
              {"args", {{"x", x}, {"y", y}, {"button", 1}}}};
  row.update(extra);
  return row;
}

json overlay(int x, int y, int w, int h, bool near_menu = true) {
  return {{"window", {{"id", "0x9"}, {"geometry", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}}},
          {"near_primary_app_menu", near_menu}};
}

json app_evidence(json app) { return {{"app_control_evidence", std::move(app)}}; }

TEST(DesktopRedirects, AClickIsCountedWhenItComesAgainInTheNextIteration) {
  const json menu = app_evidence({{"visible_menu_like_overlays", json::array({overlay(0, 0, 200, 300)})}});
  int looks = 0;
  const auto observe = [&] {
    ++looks;
    return menu;
  };
  const struct {
    const char* why;
    DesktopCall second;
    uint32_t second_iteration;
    bool handled;
  } cases[] = {
      {"the same point in the next iteration", click(400, 300), 2, true},
      {"within four pixels", click(403, 302), 2, true},
      {"in the same iteration", click(400, 300), 1, true},
      {"five pixels away", click(405, 300), 2, false},
      {"three iterations later", click(400, 300), 4, false},
      {"another tool", {"computer_key", {{"keys", "Return"}}}, 2, false},
  };
  for (const auto& c : cases) {
    ClickRepeats repeats;
    looks = 0;
    EXPECT_FALSE(handle_repeated_click("press it", click(400, 300), 1, repeats, observe)) << c.why;
    EXPECT_EQ(repeats.count, 1u) << c.why;
    const auto second = handle_repeated_click("press it", c.second, c.second_iteration, repeats, observe);
    EXPECT_EQ(second.has_value(), c.handled) << c.why;
    EXPECT_EQ(looks, c.handled ? 1 : 0) << c.why << ": the desktop is looked at only for a repeat";
    if (c.handled) {
      // An open menu that did not help is cleared, and the series starts again from the Escape.
      EXPECT_EQ(second->call.tool, "computer_key") << c.why;
      EXPECT_EQ(second->call.args, (json{{"keys", "Escape"}})) << c.why;
      EXPECT_TRUE(second->message.starts_with("Repeated menu/control click had no adjacent route")) << c.why;
      EXPECT_EQ(repeats.count, 1u) << c.why;
      EXPECT_EQ(repeats.previous->tool, "computer_key") << c.why;
    } else {
      EXPECT_EQ(repeats.count, 1u) << c.why << ": a new series";
    }
  }
}

TEST(DesktopRedirects, ARepeatedCreateRowMovesToTheRowBesideIt) {
  const json rows = json::array({menu_row("insert_primitive", "Insert primitive", 200, 150)});
  const auto repeated = [](const std::string& request, const json& evidence) {
    ClickRepeats repeats;
    handle_repeated_click(request, click(200, 150), 3, repeats, [&] { return evidence; });
    return handle_repeated_click(request, click(200, 150), 4, repeats, [&] { return evidence; });
  };
  // min(100 + 600 - 24, max(200 + 222, 100 + 312)) = 422, on the click's own line.
  const json wide =
      app_evidence({{"actionable_menu_rows", rows},
                    {"visible_menu_like_overlays", json::array({overlay(100, 100, 600, 300)})}});
  const auto beside = repeated("Make a castle from cubes", wide);
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(beside->call.args, (json{{"x", 422}, {"y", 150}, {"button", 1}}));
  EXPECT_TRUE(beside->message.starts_with("Repeated create/import menu row advanced")) << beside->message;
  // A row near the overlay's bottom stays 8 pixels inside it.
  const json low_rows = json::array({menu_row("insert_primitive", "Insert primitive", 200, 405)});
  ClickRepeats repeats;
  const json low = app_evidence({{"actionable_menu_rows", low_rows},
                                 {"visible_menu_like_overlays", json::array({overlay(100, 100, 600, 300)})}});
  handle_repeated_click("Make a castle", click(200, 405), 1, repeats, [&] { return low; });
  EXPECT_EQ(handle_repeated_click("Make a castle", click(200, 405), 2, repeats, [&] { return low; })
                ->call.args["y"],
            392);

  // Where the row beside does not apply, the open menu is cleared instead.
  const struct {
    const char* why;
    std::string request;
    json evidence;
  } cleared[] = {
      {"an overlay 300 wide", "Make a castle",
       app_evidence({{"actionable_menu_rows", rows},
                     {"visible_menu_like_overlays", json::array({overlay(100, 100, 300, 300)})}})},
      {"not near the app menu", "Make a castle",
       app_evidence({{"actionable_menu_rows", rows},
                     {"visible_menu_like_overlays", json::array({overlay(100, 100, 600, 300, false)})}})},
      {"a request that makes nothing", "Open the settings", wide},
      {"a row that places nothing", "Make a castle",
       app_evidence(
           {{"actionable_menu_rows", json::array({menu_row("row_1", "visible menu row 1", 200, 150)})},
            {"visible_menu_like_overlays", json::array({overlay(100, 100, 600, 300)})}})},
  };
  for (const auto& c : cleared) {
    const auto answer = repeated(c.request, c.evidence);
    ASSERT_TRUE(answer.has_value()) << c.why;
    EXPECT_EQ(answer->call.tool, "computer_key") << c.why;
  }
}

TEST(DesktopRedirects, WithoutAMenuARepeatedClickTriesAnotherCreationControl) {
  const json probes = json::array(
      {{{"tool", "computer_click"}, {"args", {{"x", 401}, {"y", 299}, {"button", 1}}}},
       {{"tool", " "}, {"args", json::object()}},
       {{"tool", "computer_drag"}, {"args", {{"from_x", 1}, {"from_y", 2}, {"to_x", 3}, {"to_y", 4}}}}});
  const json evidence = app_evidence({{"creation_probe_actions", probes}});
  ClickRepeats repeats;
  handle_repeated_click("press it", click(400, 300), 7, repeats, [&] { return evidence; });
  const auto next = handle_repeated_click("press it", click(400, 300), 8, repeats, [&] { return evidence; });
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->call.tool, "computer_drag")
      << "the listed click is the same action, the blank tool is passed over";
  EXPECT_TRUE(next->message.starts_with("Repeated desktop click made no progress")) << next->message;
  // Nothing better: the click runs.
  ClickRepeats bare;
  handle_repeated_click("press it", click(400, 300), 1, bare, [] { return json::object(); });
  EXPECT_FALSE(handle_repeated_click("press it", click(400, 300), 2, bare, [] { return json::object(); }));
  EXPECT_EQ(bare.count, 2u);
}

TEST(DesktopRedirects, TheMenuRowThatServesTheRequest) {
  const json rows = json::array(
      {menu_row("export_stl", "Export .stl", 10, 10), menu_row("primitive_cube", "Primitive cube", 10, 30),
       menu_row("insert_box", "Insert box", 10, 50), menu_row("file_export", "Export", 10, 70),
       menu_row("dxf", "Save as DXF", 10, 90)});
  const json evidence = app_evidence({{"actionable_menu_rows", rows}});
  const struct {
    const char* request;
    bool placed;
    std::optional<int> row_y;
  } cases[] = {
      {"Make a cube and export it as STL", false, 30},  // the placement row that scores highest
      {"Make a cube and export it as STL", true, 10},   // placed: the row of the format
      {"Export the sketch as DXF", true, 90},           // a word of the row names the format
      {"Export the drawing", true, 10},                 // no format: the first export row
      {"Open the drawing", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto row = best_menu_row_action(c.request, evidence, c.placed);
    ASSERT_EQ(row.has_value(), c.row_y.has_value()) << c.request;
    if (c.row_y) {
      EXPECT_EQ(row->args["y"], *c.row_y) << c.request;
    }
  }
  // Equal scores: the later row.
  const json tied =
      app_evidence({{"actionable_menu_rows",
                     json::array({menu_row("a", "Insert cube", 1, 1), menu_row("b", "Insert box", 1, 2)})}});
  EXPECT_EQ(best_menu_row_action("Make a box", tied, false)->args["y"], 2);
  EXPECT_FALSE(best_menu_row_action("Make a box", json::object(), false));
}

json creation_evidence(size_t count) {
  const char* phases[] = {"open_creation_dropdown", "select_visible_palette_item", "place_creation_on_canvas",
                          "size_creation_on_canvas"};
  json actions = json::array();
  for (size_t i = 0; i < count; ++i)
    actions.push_back({{"tool", "computer_click"},
                       {"args", {{"x", 10 * (i + 1)}, {"y", 5}, {"button", 1}}},
                       {"label", "step " + std::to_string(i + 1)},
                       {"phase", phases[i % 4]},
                       {"creation_selection_after", i % 4 == 1},
                       {"content_ready_after", i % 4 >= 2}});
  return app_evidence({{"creation_probe_actions", actions}});
}

TEST(DesktopRedirects, TheCreationWalkStepsThroughTheListedControls) {
  const std::string request = "Draw a castle in the CAD app";
  const json three = creation_evidence(3);
  CreationState state;
  std::vector<int64_t> xs;
  for (int i = 0; i < 4; ++i)
    if (const auto step = next_creation_probe(request, three, state)) xs.push_back(step->call.args["x"]);
  EXPECT_EQ(xs, (std::vector<int64_t>{10, 20, 30})) << "the fourth turn queues nothing";
  EXPECT_EQ(state.expected_selection, R"(computer_click:{"button":1,"x":20,"y":5})");

  // Selecting a creation item switches to placing, from its first step.
  record_desktop_result(state, {"computer_click", {{"button", 1}, {"x", 20}, {"y", 5}}}, false);
  EXPECT_FALSE(state.selected) << "a failed call selected nothing";
  record_desktop_result(state, {"computer_click", {{"button", 1}, {"x", 20}, {"y", 5}}}, true);
  EXPECT_TRUE(state.selected);
  EXPECT_EQ(state.stage, 0u);
  // Two placing actions at stage 5: the second (5 modulo 2).
  const json four = creation_evidence(4);
  state.stage = 5;
  const auto placing = next_creation_probe(request, four, state);
  ASSERT_TRUE(placing.has_value());
  EXPECT_EQ(placing->call.args["x"], 40);
  EXPECT_TRUE(placing->reason.starts_with("A visible creation/menu item was selected")) << placing->reason;
  EXPECT_NE(placing->reason.find("(step 4)"), std::string::npos) << placing->reason;
  record_desktop_result(state, placing->call, true);
  EXPECT_TRUE(state.placed);
  EXPECT_FALSE(next_creation_probe(request, four, state)) << "placed content ends the walk";
  // Selected, with no placing step listed: the step at the stage is taken, told and flagged as placing.
  json two = creation_evidence(2);
  two["/app_control_evidence/creation_probe_actions/1/content_ready_after"_json_pointer] = true;
  CreationState chosen{.stage = 1, .selected = true};
  const auto fallback = next_creation_probe(request, two, chosen);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->call.args["x"], 20);
  EXPECT_TRUE(fallback->reason.starts_with("A visible creation/menu item was selected")) << fallback->reason;
  EXPECT_EQ(chosen.expected_placement, R"(computer_click:{"button":1,"x":20,"y":5})");
  EXPECT_EQ(chosen.expected_selection, "");

  // When the walk does not start.
  const struct {
    const char* why;
    std::string request;
    json evidence;
  } idle[] = {
      {"a request that makes nothing", "Press ctrl+s in the editor", three},
      {"an open menu", request,
       app_evidence(
           {{"creation_probe_actions", three["app_control_evidence"]["creation_probe_actions"]},
            {"visible_menu_like_overlays", json::array({overlay(0, 0, 200, 300)})},
            {"actionable_menu_rows", json::array({menu_row("row_1", "visible menu row 1", 1, 1)})}})},
      {"a dialog in front", request,
       json{{"app_control_evidence", three["app_control_evidence"]},
            {"suggested_next_actions",
             json::array({{{"type", "possible_modal_dialog"}, {"window", {{"title", "Settings"}}}}})}}},
      {"no creation controls", request, app_evidence({{"creation_probe_actions", json::array()}})},
  };
  for (const auto& c : idle) {
    CreationState fresh;
    EXPECT_FALSE(next_creation_probe(c.request, c.evidence, fresh)) << c.why;
    EXPECT_EQ(fresh.stage, 0u) << c.why;
  }
}

TEST(DesktopRedirects, TheFastPathWalksTheCreationControlsAfterTheDialogs) {
  const std::string request = "Make a cube in the modeler";
  DesktopSituations situations;
  json evidence = creation_evidence(3);
  const auto first = visible_desktop_action(request, evidence, situations, {}, 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, DesktopFastAction::Kind::creation_probe);
  EXPECT_EQ(first->proposed_tool, "desktop_creation_probe");
  EXPECT_EQ(first->proposed_args, (json{{"stage", 1}}));
  const json reply = desktop_fast_reply(*first, "desktop_fast_1");
  EXPECT_TRUE(kernel::reply_assistant_content(reply)[0]["text"].get<std::string>().starts_with(
      "High-confidence desktop creation probe: No model content has been placed yet."));
  // A dialog that takes no input comes first.
  evidence["suggested_next_actions"] =
      json::array({{{"type", "possible_modal_dialog"},
                    {"window",
                     {{"id", "0x5"},
                      {"title", "Tip of the day"},
                      {"accepts_input", false},
                      {"geometry", {{"x", 10}, {"y", 10}, {"width", 400}, {"height", 200}}}}}}});
  const auto dialog = visible_desktop_action(request, evidence, situations, {}, 2);
  ASSERT_TRUE(dialog.has_value());
  EXPECT_EQ(dialog->tool, "computer_close_window");
  EXPECT_EQ(dialog->kind, DesktopFastAction::Kind::visible_state);
  EXPECT_EQ(situations.creation.stage, 1u);
  // An open menu with a row that places content: the row, remembered as the expected selection.
  evidence =
      app_evidence({{"visible_menu_like_overlays", json::array({overlay(0, 0, 200, 300)})},
                    {"actionable_menu_rows", json::array({menu_row("add_cube", "Insert cube", 30, 40)})}});
  const auto row = visible_desktop_action(request, evidence, situations, {}, 3);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->args, (json{{"x", 30}, {"y", 40}, {"button", 1}}));
  EXPECT_TRUE(row->reason.starts_with("Visible app menu detected:")) << row->reason;
  EXPECT_EQ(situations.creation.expected_selection, desktop_call_key({row->tool, row->args}));
  // The same row again in the next turn: the open menu is cleared instead, both reasons told.
  const auto again = visible_desktop_action(request, evidence, situations, {}, 4);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->tool, "computer_key");
  EXPECT_NE(again->reason.find("Visible app menu detected:"), std::string::npos);
  EXPECT_NE(again->reason.find(" Repeated menu/control click"), std::string::npos) << again->reason;
}

}  // namespace
}  // namespace sivo::operator_::execute
