#include "operator/text/studio_scripts.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(StudioScripts, RequestShapeWords) {
  struct Case {
    const char* request;
    bool page_with_model, printable;
  };
  const Case cases[] = {
      {"a landing page that shows our 3d model in a viewer", true, false},
      {"a landing page with a hero image", false, false},
      {"a 3d model viewer", false, false},
      {"make a printable phone stand model", false, true},
      {"export it as STL", false, true},
      {"a printable poster", false, false},
      {"a website with a 3D printable gear and an STL download link", true, true},
      {"a mesh for the app, embed it", true, false},
      {"an apple pie", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wants_page_with_3d_model(c.request), c.page_with_model) << c.request;
    EXPECT_EQ(wants_3d_printable_model(c.request), c.printable) << c.request;
  }
  EXPECT_TRUE(text_has_word("see my_app-page now", "page"));
  EXPECT_FALSE(text_has_word("see my_app now", "app")) << "the underscore joins a word";
}

TEST(StudioScripts, FurnitureCountsFromTheWordBefore) {
  const auto items = extract_furniture_items("a bedroom with two chairs, a lamp, 3 bookshelves and stairs");
  ASSERT_EQ(items.size(), 4u);
  const std::pair<std::string, int> expected[] = {{"chair", 2}, {"lamp", 1}, {"bookshelf", 3}, {"stairs", 1}};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].kind, expected[i].first);
    EXPECT_EQ(items[i].count, expected[i].second);
  }
  EXPECT_TRUE(extract_furniture_items("a bedroom and a tablet").empty());
  EXPECT_EQ(extract_furniture_items("9999999 chairs")[0].count, kMaxFurnitureCount);
}

TEST(StudioScripts, StudioModelScriptByShape) {
  const json mug = studio_model_script("Build a landing page with a downloadable 3D model of a coffee mug");
  EXPECT_EQ(mug["app"], "3d-studio");
  EXPECT_EQ(mug["export"], "gltf");
  EXPECT_EQ(mug["screenshot"], true);
  const json expected_mug = json::parse(R"([
    {"action": "clear"},
    {"action": "addPrimitive", "kind": "cylinder", "name": "shell", "x": 0, "y": 0, "z": 0, "sx": 1.0, "sy": 2.2, "sz": 1.0},
    {"action": "addPrimitive", "kind": "cylinder", "name": "bore", "x": 0, "y": 0.55, "z": 0, "sx": 0.78, "sy": 2.2, "sz": 0.78},
    {"action": "boolean", "op": "subtract", "a": "shell", "b": "bore"},
    {"action": "exportGLTF", "download": false}])");
  EXPECT_EQ(mug["commands"], expected_mug);

  const json gear = studio_model_script("a web page with a 3D printable gear and an STL download link");
  EXPECT_EQ(gear["export"], "stl");
  EXPECT_EQ(gear["commands"][1]["name"], "blank");
  EXPECT_EQ(gear["commands"][2]["sx"], 0.65);
  EXPECT_EQ(gear["commands"].back(), json({{"action", "exportSTL"}, {"download", false}}));

  struct Case {
    const char* request;
    const char* first_name;
    const char* kind;
  };
  const Case cases[] = {
      {"a website showing a 3D model of a chess pawn in a viewer", "body", "box"},
      {"a ring holder", "shell", "cylinder"},  // a vessel word wins over a ring word
      {"a donut", "blank", "cylinder"},        // a ring word wins over the torus solid
      {"a page with a globe", "body", "sphere"},
      {"a funnel", "body", "cone"},
      {"a bagel", "body", "torus"},
      {"a ramp", "body", "wedge"},
      {"a coin", "body", "cylinder"},
  };
  for (const Case& c : cases) {
    const json script = studio_model_script(c.request);
    EXPECT_EQ(script["commands"][1]["name"], c.first_name) << c.request;
    EXPECT_EQ(script["commands"][1]["kind"], c.kind) << c.request;
  }
  const json pawn = studio_model_script("a website showing a 3D model of a chess pawn in a viewer");
  EXPECT_FALSE(pawn["commands"][1].contains("sx")) << "a single solid keeps its own size";
}

json actions(const json& plan) {
  json out = json::array();
  for (const json& c : plan["commands"]) out.push_back(c["action"]);
  return out;
}

TEST(StudioScripts, WorldSceneTerrains) {
  const json snowy = build_world_scene_commands("Build a snowy forest at night", "three_d_model", {});
  EXPECT_EQ(snowy["app"], "world-lab");
  const json expected = json::parse(R"([
    {"action": "terrain", "size": 120, "color": "#e9eef2"},
    {"action": "scatter", "kind": "tree", "count": 34, "color": "#dfe8ec"},
    {"action": "scatter", "kind": "rock", "count": 12, "color": "#cdd6db"},
    {"action": "setTimeOfDay", "preset": "night"},
    {"action": "exportGLTF", "download": false}])");
  EXPECT_EQ(snowy["commands"], expected);

  struct Case {
    const char* request;
    json actions;
    const char* preset;
  };
  const Case cases[] = {
      {"a volcanic island", {"terrain", "scatter", "water", "setTimeOfDay", "exportGLTF"}, "sunset"},
      {"a desert oasis", {"terrain", "scatter", "scatter", "water", "setTimeOfDay", "exportGLTF"}, "noon"},
      {"a desert at dusk", {"terrain", "scatter", "scatter", "setTimeOfDay", "exportGLTF"}, "sunset"},
      {"a calm meadow", {"terrain", "scatter", "scatter", "setTimeOfDay", "exportGLTF"}, "sunset"},
      {"a forest at dawn", {"terrain", "scatter", "scatter", "scatter", "setTimeOfDay", "exportGLTF"}, "dawn"},
  };
  for (const Case& c : cases) {
    const json plan = build_world_scene_commands(c.request, "three_d_model", {});
    EXPECT_EQ(actions(plan), c.actions) << c.request;
    const json& time = plan["commands"][plan["commands"].size() - 2];
    EXPECT_EQ(time["preset"], c.preset) << c.request;
  }
  const json volcano = build_world_scene_commands("a volcanic island", "three_d_model", {});
  EXPECT_EQ(volcano["commands"][0]["color"], "#3a2d2a");
  EXPECT_EQ(volcano["commands"][1], json({{"action", "scatter"}, {"kind", "rock"}, {"count", 36}, {"color", "#2c2422"}}));
  const json meadow = build_world_scene_commands("a calm meadow", "three_d_model", {});
  EXPECT_FALSE(meadow["commands"][0].contains("color"));
  EXPECT_EQ(meadow["commands"][1]["count"], 40);
}

TEST(StudioScripts, WorldSceneRooms) {
  const json bedroom = build_world_scene_commands("a bedroom with two chairs and a lamp", "three_d_model", {});
  const json expected = json::parse(R"([
    {"action": "buildRoom", "width": 7, "depth": 6, "height": 2.8},
    {"action": "addFurniture", "kind": "chair", "x": 0.0, "z": 0.0},
    {"action": "addFurniture", "kind": "chair", "x": -1.4, "z": 0.9},
    {"action": "addFurniture", "kind": "lamp", "x": 1.4, "z": 0.9},
    {"action": "opendoor"},
    {"action": "exportGLTF", "download": false}])");
  EXPECT_EQ(bedroom["commands"], expected);
  EXPECT_EQ(bedroom["export"], "gltf");

  const json eleven = build_world_scene_commands("eleven chairs", "three_d_model", {});
  ASSERT_EQ(eleven["commands"].size(), 12u) << eleven.dump();  // 11 pieces and the export, no door
  EXPECT_NEAR(eleven["commands"][9]["x"].get<double>(), -0.8, 1e-9);
  EXPECT_NEAR(eleven["commands"][9]["z"].get<double>(), -0.6, 1e-9);
  EXPECT_NEAR(eleven["commands"][10]["x"].get<double>(), 0.5, 1e-9);
  EXPECT_NEAR(eleven["commands"][10]["z"].get<double>(), 0.8, 1e-9);

  const json printable = build_world_scene_commands("a 3d printable desk", "three_d_model", {});
  EXPECT_EQ(actions(printable), json({"addFurniture", "exportSTL"})) << "no door once the list has a piece";
  EXPECT_EQ(printable["export"], "stl");
  EXPECT_EQ(actions(build_world_scene_commands("a door", "game", {})),
            json({"addFurniture", "opendoor", "exportGLTF"}));

  // What sends a room request to the landscape instead.
  struct Case {
    const char* request;
    const char* makes;
    std::vector<std::string> files;
  };
  const Case landscapes[] = {
      {"a room on a web page", "three_d_model", {}},
      {"a room in index.html", "three_d_model", {"index.html"}},
      {"a room", "words", {}},
      {"a room", "", {}},
      {"a room", "document", {}},
      {"a room for my logo", "three_d_model", {}},
  };
  for (const Case& c : landscapes)
    EXPECT_EQ(build_world_scene_commands(c.request, c.makes, c.files)["commands"][0]["action"], "terrain")
        << c.request << " / " << c.makes;
  EXPECT_EQ(build_world_scene_commands("a room as room.glb", "three_d_model", {"room.glb"})["commands"][0]["action"],
            "buildRoom");
}

}  // namespace
}  // namespace sivo::operator_
