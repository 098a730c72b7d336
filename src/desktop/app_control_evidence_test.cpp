#include "desktop/app_control_evidence.h"

#include <gtest/gtest.h>

#include <optional>

#include "desktop/window_evidence.h"

namespace sivo::desktop {
namespace {

using nlohmann::json;

TEST(AppControlEvidence, TheMainWindowAndItsFingerprint) {
  const auto windows = parse_window_tree(
      "  0x100 \"Sivora\": (\"sivora\" \"Sivora\")  1800x1000+0+0  +0+0\n"
      "  0x200 \"Untitled - Editor\": (\"editor\" \"Editor\")  1600x900+0+0  +0+0\n"
      "  0x300 \"Tip\": (\"tip\" \"Tip\")  200x60+0+0  +0+0\n");
  const auto primary = pick_primary_app_window(windows);
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(primary->id, "0x200") << "the node's own window is never the application in front";
  const json window = window_entry_to_json(*primary);
  EXPECT_EQ(compute_identity_tokens(window), (std::vector<std::string>{"editor"}));
  EXPECT_EQ(compute_app_fingerprint(window), "editor");

  // Only common and short words: a hash of class and title, the same on every call.
  const json plain = {{"class", "app"}, {"title", "Main Window"}};
  const std::string hashed = compute_app_fingerprint(plain);
  EXPECT_TRUE(hashed.starts_with("window.")) << hashed;
  EXPECT_EQ(hashed.size(), std::string("window.").size() + 16);
  EXPECT_EQ(compute_app_fingerprint(plain), hashed);
  EXPECT_NE(compute_app_fingerprint({{"class", "app"}, {"title", "Main"}}), hashed);

  // A small titled and classed window counts; an untitled small one does not; the large first.
  EXPECT_EQ(
      pick_primary_app_window(parse_window_tree("  0x300 \"Tip\": (\"tip\" \"Tip\")  200x60+0+0  +0+0\n"))
          ->id,
      "0x300");
  EXPECT_FALSE(pick_primary_app_window(parse_window_tree("  0x300 (has no name): ()  200x60+0+0  +0+0\n")));
  // Under a reparenting window manager the larger untitled, classless frame is not the application.
  EXPECT_EQ(pick_primary_app_window(
                parse_window_tree("     0x200261 (has no name): ()  802x625+100+100  +100+100\n"
                                  "        0x400004 \"Untitled - Shapemaker\": (\"shapemaker\" \"Shapemaker\")  "
                                  "800x600+1+20  +101+120\n"
                                  "           0x400003 (has no name): ()  800x600+0+0  +101+120\n"))
                ->id,
            "0x400004");
  EXPECT_FALSE(
      pick_primary_app_window(parse_window_tree("  0x300 \"Off\": (\"a\" \"A\")  300x200-400+0  -400+0\n")))
      << "a window wholly left of the screen";
  EXPECT_FALSE(estimate_app_control_evidence({}));
}

TEST(AppControlEvidence, MenusAndToolbarsBesideTheMainWindow) {
  const auto windows = parse_window_tree(
      "  0x200 \"Untitled - Editor\": (\"editor\" \"Editor\")  1600x900+0+0  +0+0\n"
      "  0x201 (has no name): (\"editor\" \"Editor\")  200x300+0+0  +0+0\n"      // the app menu, opened
      "  0x202 (has no name): (\"editor\" \"Editor\")  1600x60+0+40  +0+40\n"    // a toolbar palette
      "  0x203 (has no name): (\"other\" \"Other\")  200x300+10+10  +10+10\n");  // another application
  const auto evidence = estimate_app_control_evidence(windows);
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ((*evidence)["primary_app_window"]["id"], "0x200");
  const json& overlays = (*evidence)["visible_menu_like_overlays"];
  ASSERT_EQ(overlays.size(), 2u) << overlays.dump();
  const json& menu = overlays[0];
  EXPECT_EQ(menu["window"]["id"], "0x201");
  EXPECT_TRUE(menu["near_primary_app_menu"]);
  EXPECT_FALSE(menu["likely_top_toolbar_palette"]);
  // round(300 / 41) = 7 rows, numbered, 300/7 pixels apart, at 22% of the width.
  ASSERT_EQ(menu["estimated_rows"].size(), 7u);
  EXPECT_EQ(menu["estimated_rows"][0]["id"], "row_1");
  EXPECT_EQ(menu["estimated_rows"][6]["label"], "visible menu row 7");
  EXPECT_EQ(menu["estimated_rows"][0]["args"], (json{{"x", 44}, {"y", 21}, {"button", 1}}));
  EXPECT_EQ(menu["estimated_rows"][6]["args"], (json{{"x", 44}, {"y", 279}, {"button", 1}}));
  const json& toolbar = overlays[1];
  EXPECT_EQ(toolbar["window"]["id"], "0x202");
  EXPECT_TRUE(toolbar["likely_top_toolbar_palette"]);
  EXPECT_TRUE(toolbar["estimated_rows"].empty()) << "a palette without labels has no rows";
  EXPECT_EQ((*evidence)["actionable_menu_rows"].size(), 7u);
  // The menu probes aim at the main window's top-left corner.
  const json& probes = (*evidence)["app_menu_probe_actions"];
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes[0]["args"], (json{{"x", 220}, {"y", 31}, {"button", 1}}));
  EXPECT_EQ(probes[1]["args"], (json{{"x", 32}, {"y", 32}, {"button", 1}}));
  EXPECT_EQ(probes[2]["args"], (json{{"keys", "alt+f"}}));

  // The window evidence carries it, and the open menu makes it strong evidence.
  const json whole = window_evidence_from_windows(windows, false);
  EXPECT_EQ(whole["app_control_evidence"], *evidence);
  EXPECT_TRUE(has_actionable_menu(whole));
  EXPECT_EQ(whole["evidence_quality"]["level"], "high");
  EXPECT_TRUE(whole["evidence_quality"]["has_actionable_menu"]);
  EXPECT_FALSE(has_actionable_menu(window_evidence_from_windows(
      parse_window_tree("  0x200 \"Untitled - Editor\": (\"editor\" \"Editor\")  1600x900+0+0  +0+0\n"),
      false)));
}

TEST(AppControlEvidence, AtMostEightRowsOfAMenuAndEighteenInAll) {
  std::string tree = "  0x200 \"Modeler\": (\"modeler\" \"Modeler\")  1600x900+0+0  +0+0\n";
  // Three tall menus near the app menu: 12 rows each, 8 of each taken, 18 in all.
  for (int i = 0; i < 3; ++i)
    tree += "  0x30" + std::to_string(i) + " (has no name): (\"modeler\" \"Modeler\")  200x600+" +
            std::to_string(10 * i) + "+0  +" + std::to_string(10 * i) + "+0\n";
  const auto evidence = estimate_app_control_evidence(parse_window_tree(tree));
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ((*evidence)["visible_menu_like_overlays"][0]["estimated_rows"].size(), 12u);
  const json& rows = (*evidence)["actionable_menu_rows"];
  ASSERT_EQ(rows.size(), 18u);
  EXPECT_EQ(rows[8]["row"], 1) << "the second menu's rows follow the first menu's eight";
}

TEST(AppControlEvidence, TheCreationWalkOverTheMainWindow) {
  const json actions = build_creation_probe_actions(0, 0, 1000, 700);
  ASSERT_EQ(actions.size(), 21u);
  EXPECT_EQ(actions[0]["args"], (json{{"x", 358}, {"y", 50}, {"button", 1}}));
  EXPECT_EQ(actions[0]["label"], "toolbar create candidate 1");
  EXPECT_EQ(actions[0]["phase"], "open_creation_dropdown");
  EXPECT_EQ(actions[1]["args"], (json{{"x", 412}, {"y", 77}, {"button", 1}}));
  EXPECT_TRUE(actions[1]["creation_selection_after"]);
  EXPECT_EQ(actions[2]["args"], (json{{"x", 340}, {"y", 31}, {"button", 1}}));
  EXPECT_EQ(actions[4]["args"], (json{{"x", 520}, {"y", 406}, {"button", 1}}));
  EXPECT_TRUE(actions[4]["content_ready_after"]);
  EXPECT_EQ(actions[5]["tool"], "computer_drag");
  EXPECT_EQ(actions[5]["args"], (json{{"from_x", 440}, {"from_y", 371}, {"to_x", 640}, {"to_y", 476}}));
  EXPECT_EQ(actions[6]["args"], (json{{"keys", "Return"}}));
  EXPECT_EQ(actions[7]["label"], "toolbar create candidate 2");
  // Only the last control's sizing step places the content.
  EXPECT_FALSE(actions[5]["content_ready_after"]);
  EXPECT_FALSE(actions[12]["content_ready_after"]);
  EXPECT_TRUE(actions[19]["content_ready_after"]);
  for (const auto& a : actions) EXPECT_FALSE(a["reason"].get<std::string>().empty());

  // Six controls: cut to 30 actions, the fifth control's first two steps the last.
  std::vector<ControlLabel> six;
  for (int i = 1; i <= 6; ++i) six.push_back({"shape" + std::to_string(i), "shape " + std::to_string(i)});
  const json cut = build_creation_probe_actions(0, 0, 1000, 700, six);
  ASSERT_EQ(cut.size(), 30u);
  EXPECT_EQ(cut[29]["label"], "select first visible palette item after shape 5");
  // A low window places its content within its first 100 pixels.
  EXPECT_EQ(build_creation_probe_actions(10, 20, 400, 150)[4]["args"]["y"], 120);
}

// Each step carries only the flag of what it does: the palette picks a selection, the placement,
// sizing and commit steps the placed content; the toolbar clicks carry none.
TEST(AppControlEvidence, EachCreationStepCarriesOnlyItsOwnFlag) {
  const json actions = build_creation_probe_actions(0, 0, 1000, 700);
  ASSERT_EQ(actions.size(), 21u);
  struct Row {
    const char* phase;
    std::optional<bool> selection, ready;
  };
  const Row rows[] = {{"open_creation_dropdown", std::nullopt, std::nullopt},
                      {"select_visible_palette_item", true, std::nullopt},
                      {"select_creation_control", std::nullopt, std::nullopt},
                      {"select_visible_palette_item", true, std::nullopt},
                      {"place_creation_on_canvas", std::nullopt, true},
                      {"size_creation_on_canvas", std::nullopt, false},
                      {"commit_creation", std::nullopt, true}};
  const auto flag = [](const json& a, const char* key) {
    return a.contains(key) ? std::optional<bool>(a[key].get<bool>()) : std::nullopt;
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const json& a = actions[i];
    EXPECT_EQ(a["phase"], rows[i].phase) << i;
    EXPECT_EQ(flag(a, "creation_selection_after"), rows[i].selection) << i;
    EXPECT_EQ(flag(a, "content_ready_after"), rows[i].ready) << i;
  }
}

TEST(AppControlEvidence, CommandIdsReadAsWords) {
  const struct {
    const char* id;
    const char* words;
  } cases[] = {{"exportMeshCommand", "export Mesh"}, {"FILE_OPEN", "FILE OPEN"}, {"SaveAsCmdCommand", "Save As"},
               {"insert-part2Body", "insert part2 Body"}, {"  Quit  ", "Quit"}};
  for (const auto& c : cases) EXPECT_EQ(humanize_command_id(c.id), c.words) << c.id;
}

// The resource evidence of an application with menu commands, formats and creation controls.
json modeler_resources(size_t menu_commands) {
  json menu = json::array();
  for (size_t i = 1; i <= menu_commands; ++i) menu.push_back({{"id", "Cmd" + std::to_string(i) + "Command"}});
  menu[0]["label"] = "Export as STL";
  return {{"menu_command_sequence", menu},
          {"translator_formats", json::array({{{"ext", ".STL"}}, {{"ext", "obj"}}, {{"ext", ""}}})},
          {"creation_controls",
           json::array({{{"id", "BoxPrimitive"}, {"label", "Box primitive"}}, {{"id", "SphereCmd"}},
                        {{"id", "BoxPrimitive"}, {"label", "Box primitive"}}})},
          {"native_asset_items", json::array({{{"name", "Gear"}, {"path", "/opt/modeler/gear.fzp"}}})},
          {"app_roots", json::array({"/opt/modeler", "/a", "/b", "/c"})}};
}

TEST(AppControlEvidence, TheApplicationsResourcesNameItsMenuRowsPaletteItemsAndCreationControls) {
  const json resources = modeler_resources(16);
  EXPECT_EQ(menu_command_labels(resources).size(), 16u);
  EXPECT_EQ(menu_command_labels(resources)[1].label, "Cmd2") << "an id without a label reads as words";
  const auto formats = translator_format_labels(resources);
  ASSERT_EQ(formats.size(), 2u) << "a format without an extension is passed over";
  EXPECT_EQ(formats[0].id, "stl");
  EXPECT_EQ(formats[0].label, "export format .STL");
  const auto creation = creation_labels(resources);
  ASSERT_EQ(creation.size(), 3u) << "the repeated control once; the asset after the controls";
  EXPECT_EQ(creation[1].label, "Sphere");
  EXPECT_EQ(creation[2].id, "Gear");

  // A main window, a menu of its application at its top-left corner (200 x 120), a toolbar
  // palette across its top and a popup opening to its right.
  const auto windows = parse_window_tree(
      "  0x200 \"Untitled - Modeler\": (\"modeler\" \"Modeler\")  1000x700+0+0  +0+0\n"
      "  0x201 \"File\": (\"modeler\" \"Modeler\")  200x120+10+30  +10+30\n"
      "  0x202 \"Shapes\": (\"modeler\" \"Modeler\")  1000x60+0+150  +0+150\n"
      "  0x203 \"Formats\": (\"modeler\" \"Modeler\")  180x120+400+150  +400+150\n");
  const auto plain = estimate_app_control_evidence(windows);
  const auto labelled = estimate_app_control_evidence(windows, resources);
  ASSERT_TRUE(plain && labelled);
  EXPECT_FALSE(plain->contains("resource_evidence"));
  const json& overlays = (*labelled)["visible_menu_like_overlays"];
  ASSERT_EQ(overlays.size(), 3u);
  const auto rows_of = [&](const std::string& title) {
    for (const auto& o : overlays)
      if (o["window"]["title"] == title) return o["estimated_rows"];
    return json::array();
  };
  // The menu: 16 labels give 12 rows in 120 pixels, the first labelled from the resources.
  const json menu = rows_of("File");
  ASSERT_EQ(menu.size(), 12u);
  EXPECT_EQ(menu[0]["label"], "Export as STL");
  EXPECT_EQ(menu[0]["id"], "Cmd1Command");
  EXPECT_EQ(menu[0]["args"]["y"], 30 + 5);
  // The palette: one item per creation label along the top, none without labels.
  const json palette = rows_of("Shapes");
  ASSERT_EQ(palette.size(), 3u);
  EXPECT_EQ(palette[0]["label"], "Box primitive");
  EXPECT_EQ(palette[0]["surface_kind"], "top_toolbar_palette");
  EXPECT_EQ(palette[0]["args"]["x"], 412);
  EXPECT_EQ(palette[0]["args"]["y"], 150 + 18);
  for (const auto& o : (*plain)["visible_menu_like_overlays"])
    if (o["window"]["title"] == "Shapes") {
      EXPECT_TRUE(o["estimated_rows"].empty());
    }
  // The popup opening to the right lists the creation controls, the rest placeholders.
  const json popup = rows_of("Formats");
  ASSERT_EQ(popup.size(), 3u);
  EXPECT_EQ(popup[0]["label"], "Box primitive");
  // The first 8 rows of each overlay, 18 at most, are the actionable ones.
  EXPECT_EQ((*labelled)["actionable_menu_rows"].size(), 8u + 3u + 3u);
  // The creation walk is labelled by the controls; the excerpt keeps the first entries of each list.
  EXPECT_EQ((*labelled)["creation_probe_actions"][0]["label"], "Box primitive");
  const json& excerpt = (*labelled)["resource_evidence"];
  EXPECT_EQ(excerpt["app_roots"].size(), 3u);
  EXPECT_EQ(excerpt["menu_command_sequence"].size(), 14u);
  EXPECT_TRUE(excerpt["text_command_routes"].is_array());
}

TEST(AppControlEvidence, ResourcesWithoutCreationLabelsGiveGenericShapeCandidates) {
  const json routes_only = {{"text_command_routes", json::array({{{"route", "Asset.create"}}})}};
  EXPECT_EQ(build_creation_probe_actions(0, 0, 1000, 700, routes_only)[0]["label"], "shape/primitive candidate 1");
  EXPECT_EQ(build_creation_probe_actions(0, 0, 1000, 700, json::object())[0]["label"], "toolbar create candidate 1");
  EXPECT_EQ(build_creation_probe_actions(0, 0, 1000, 700, json::object()).size(), 21u);
}

}  // namespace
}  // namespace sivo::desktop
