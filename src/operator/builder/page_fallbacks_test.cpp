// What a failed interactive page build ships instead: which fallback a run may take, the voxel
// scaffold's texture map, the particle world's design read from a model reply, the import map of
// the pinned three.js with the copies' integrity, and both fallbacks' endings through the exit gate.
#include "operator/builder/page_fallbacks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/testing/scripted_web_repair_ports.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using sivo::testing::run_awaitable;
using sivo::testing::TempDir;

TEST(PageFallbacks, TheRunsReadAndSwitchesChooseTheFallback) {
  struct Case {
    const char* name;
    PageFallbackFacts facts;
    const char* request;
    std::vector<std::pair<std::string, std::string>> env;
    PageFallback expected;
  };
  const PageFallbackFacts game{.makes_game = true}, page_3d{.real_time_3d_page = true},
      game_3d{.makes_game = true, .real_time_3d_game = true}, page{};
  const std::vector<Case> cases = {
      {"a game without the switch", game, "make a snake game", {}, PageFallback::none},
      {"a game with the switch set to 0", game, "make a snake game",
       {{"SIVO_ENABLE_PLAYABLE_GAME_TEMPLATE_FALLBACK", "0"}}, PageFallback::game_scaffold},
      {"a game with the switch set empty", game, "make a snake game",
       {{"SIVO_ENABLE_PLAYABLE_GAME_TEMPLATE_FALLBACK", ""}}, PageFallback::game_scaffold},
      {"a 3D game never takes the 3D world", game_3d, "a voxel game", {}, PageFallback::none},
      {"a 3D game with the switch gets the scaffold", game_3d, "a voxel game",
       {{"SIVO_ENABLE_PLAYABLE_GAME_TEMPLATE_FALLBACK", "1"}}, PageFallback::game_scaffold},
      {"a 3D page", page_3d, "a 3D galaxy page", {}, PageFallback::three_d_world},
      {"a 3D page that opts out", page_3d, "a 3D galaxy page, From Scratch Only", {}, PageFallback::none},
      {"a 3D page that says hand-code only", page_3d, "hand-code only: a 3D galaxy", {}, PageFallback::none},
      {"an opt-out overridden", page_3d, "a 3D galaxy page, no fallback",
       {{"SIVO_ENABLE_3D_SCAFFOLD_FALLBACK", ""}}, PageFallback::three_d_world},
      {"a plain page", page, "a landing page", {{"SIVO_ENABLE_PLAYABLE_GAME_TEMPLATE_FALLBACK", "1"}},
       PageFallback::none},
  };
  for (const Case& c : cases) {
    MapEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(choose_page_fallback(c.facts, c.request, env), c.expected) << c.name;
  }
}

TEST(PageFallbacks, SlugKeysAndTheTextureMap) {
  const std::vector<std::pair<std::string, std::string>> slugs = {
      {"Stone Wall", "stone-wall"},   {"--Grass__Top--", "grass-top"}, {"", "asset"},
      {"***", "asset"},               {"Ünïcode rock", "n-code-rock"}, {std::string(60, 'a'), std::string(48, 'a')},
      {std::string(47, 'a') + " b", std::string(47, 'a')}};
  for (const auto& [text, slug] : slugs) EXPECT_EQ(slug_key(text), slug) << text;

  const fs::path folder = "/w/game";
  EXPECT_EQ(texture_map_text({"/w/game/assets/grass.png", "/w/game/assets/Stone Wall.png", "/w/game/index.html"},
                             folder),
            R"({"grass":"assets/grass.png","stone-wall":"assets/Stone Wall.png"})");
  EXPECT_EQ(texture_map_text({"/w/game/index.html", "/w/game/notes.txt"}, folder), "{}");
  // Outside the target's folder the whole path is kept; a later file wins a shared name; the
  // extension is compared in any case.
  EXPECT_EQ(texture_map_text({"/other/Sand.PNG", "/w/game/a/sand.png", "/w/game/b/sand.png"}, folder),
            R"({"sand":"b/sand.png"})");
  EXPECT_EQ(texture_map_text({"/other/Sand.PNG"}, folder), R"({"sand":"/other/Sand.PNG"})");
}

TEST(PageFallbacks, TheWorldDesignIsCleanedAndCutOrTakesItsDefaults) {
  const WorldDesign defaults;
  struct Case {
    const char* reply;
    std::string title, subtitle, color_a, form1;
  };
  const std::vector<Case> cases = {
      {R"(Sure! {"title":"AURORA","subtitle":"Lights of the North","colorA":"#00ff88","form1":"Veil"} Enjoy.)",
       "AURORA", "Lights of the North", "#00ff88", "Veil"},
      {R"({"title":"<b>\"ORB\"</b>","colorA":"#12345","form1":"{x}"})", "bORB/b", defaults.subtitle,
       defaults.color_a, "x"},
      {R"({"title":"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789","colorA":"123456"})", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01",
       defaults.subtitle, defaults.color_a, defaults.form1},
      {R"({"title":"   ","subtitle":7})", defaults.title, defaults.subtitle, defaults.color_a, defaults.form1},
  };
  for (const Case& c : cases) {
    const std::optional<nlohmann::json> object = design_object(c.reply);
    ASSERT_TRUE(object) << c.reply;
    const WorldDesign d = parse_world_design(*object);
    EXPECT_EQ(d.title, c.title) << c.reply;
    EXPECT_EQ(d.subtitle, c.subtitle) << c.reply;
    EXPECT_EQ(d.color_a, c.color_a) << c.reply;
    EXPECT_EQ(d.form1, c.form1) << c.reply;
  }
  for (const char* broken : {"only a closing brace }", "} before {", "no braces", "{not json}"})
    EXPECT_FALSE(design_object(broken)) << broken;
}

TEST(PageFallbacks, TheImportMapCarriesTheIntegrityOfTheCopiesBytes) {
  TempDir copies;
  const fs::path module = copies.path() / "three@0.161.0/build/three.module.js";
  fs::create_directories(module.parent_path());
  std::ofstream(module) << "abc";
  const ThreeSource three{.cdn = {.origin = "https://cdn.example.test/npm", .hosts = {"cdn.example.test"}},
                          .copies = copies.path()};
  const std::string map = three_import_map(three, {"controls/OrbitControls.js"});
  const size_t open = map.find('{'), close = map.rfind('}');
  const nlohmann::json parsed = nlohmann::json::parse(map.substr(open, close - open + 1));
  const std::string url = "https://cdn.example.test/npm/three@0.161.0/build/three.module.js";
  EXPECT_EQ(parsed["imports"]["three"], url);
  EXPECT_EQ(parsed["imports"]["three/addons/"], "https://cdn.example.test/npm/three@0.161.0/examples/jsm/");
  // The SHA-384 of "abc"; the addon has no copy here, so no integrity is claimed for it.
  EXPECT_EQ(parsed["integrity"],
            (nlohmann::json{{url, "sha384-ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn"}}));
  EXPECT_TRUE(map.starts_with("<script type=\"importmap\">"));

  const std::string scaffold = voxel_scaffold_page(R"({"grass":"assets/grass.png"})", map, 3);
  EXPECT_NE(scaffold.find(R"(const GENERATED_TEXTURE_URLS = {"grass":"assets/grass.png"};)"), std::string::npos);
  EXPECT_NE(scaffold.find("const CHUNK = 16, RADIUS = 3, "), std::string::npos);
  EXPECT_EQ(scaffold.find("{{"), std::string::npos) << "no placeholder is left";
  EXPECT_NE(scaffold.find(url), std::string::npos);
  EXPECT_EQ(scaffold.find("__TEXTURE_MAP__"), std::string::npos);
  for (const char* hook : {"window.__sivoState", "window.__sivoActions", "window.__sivoSelfTest",
                           "__sivoHeadlessTest", "<title>Voxel Field</title>", "id=\"hotbar\""})
    EXPECT_NE(scaffold.find(hook), std::string::npos) << hook;
}

// The fallbacks on ports whose checks the test scripts.
class FallbackRun : public ::testing::Test {
 protected:
  void SetUp() override {
    request_.task = "a glowing 3D galaxy page";
    request_.model = "m";
    request_.target = work_.path() / "site" / "index.html";
    ports_.script.render = [this](fs::path, bool, bool) -> awaitable<CheckResult> {
      co_return render_fails_ ? CheckResult::fail("Uncaught TypeError: boom") : CheckResult::pass();
    };
    ports_.script.behavior = [](fs::path, bool) -> awaitable<CheckResult> { co_return CheckResult::pass(); };
    ports_.script.gameplay = [](fs::path) -> awaitable<CheckResult> { co_return CheckResult::pass(); };
    ports_.script.take_undo_snapshot = [this](std::vector<std::string>) -> awaitable<std::optional<std::string>> {
      co_return undo_line_;
    };
    ports_.script.call_model = [this](nlohmann::json body) -> awaitable<Result<nlohmann::json>> {
      asked_.push_back(body);
      co_return nlohmann::json{{"message", {{"content", design_reply_}}}};
    };
    ports_.script.emit = [this](nlohmann::json event) { labels_.push_back(event.value("label", "")); };
  }
  std::string file() const {
    std::ifstream in(request_.target);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  TempDir work_;
  PageBuildRequest request_;
  testing::ScriptedWebRepairPorts ports_;
  const ThreeSource three_{.cdn = {.origin = "https://cdn.example.test/npm"}, .copies = work_.path() / "none"};
  bool render_fails_ = false;
  std::optional<std::string> undo_line_;
  std::string design_reply_ = R"({"title":"AURORA","subtitle":"Northern Veil","form1":"Spiral"})";
  std::vector<nlohmann::json> asked_;
  std::vector<std::string> labels_;
};

TEST_F(FallbackRun, TheWorldIsDesignedWrittenAndShippedThroughTheGate) {
  const PageFallbackOutcome out =
      run_awaitable(run_three_d_world_fallback(ports_, request_, three_, "step 1 never rendered", {"old.png"}));
  EXPECT_EQ(out.status, "done") << out.summary;
  EXPECT_EQ(out.files, std::vector<std::string>{request_.target.string()});
  EXPECT_EQ(out.outcome_label, "three_d_asset_fallback");
  const std::string page = file();
  EXPECT_NE(page.find("<title>AURORA · Northern Veil</title>"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos) << "every placeholder filled";
  EXPECT_NE(out.summary.find("Built an interactive 3D website - \"AURORA: Northern Veil\" - at " +
                             request_.target.string() + " (" + std::to_string(page.size()) + " bytes)."),
            std::string::npos)
      << out.summary;
  EXPECT_NE(out.summary.find("(Spiral, Nebula Core, Ion Ring, Quantum Field)"), std::string::npos);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0]["options"]["temperature"], 0.6);
  EXPECT_EQ(asked_[0]["options"]["num_predict"], 320);
  EXPECT_NE(asked_[0]["messages"][1]["content"].get<std::string>().find("Theme request: a glowing 3D galaxy page"),
            std::string::npos);
  EXPECT_NE(std::find(labels_.begin(), labels_.end(), "Building \"AURORA\" - GPU particles, bloom, ACES, live controls..."),
            labels_.end());
}

TEST_F(FallbackRun, AWorldTheGateRefusesOrThatCannotBeSavedForUndoEndsIncompleteWithBothFailures) {
  render_fails_ = true;
  PageFallbackOutcome out =
      run_awaitable(run_three_d_world_fallback(ports_, request_, three_, "step 1 never rendered", {"a.html"}));
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_TRUE(out.summary.starts_with(
      "the 3D build was not completed: Authored build failed: step 1 never rendered. Fallback build failed: "))
      << out.summary;
  EXPECT_EQ(out.files, std::vector<std::string>{"a.html"}) << "the authored build's files stay the run's";

  // An existing page whose old content could not be saved is not overwritten.
  render_fails_ = false;
  fs::create_directories(request_.target.parent_path());
  std::ofstream(request_.target) << "mine";
  undo_line_ = "Undo snapshot warning: disk full";
  out = run_awaitable(run_three_d_world_fallback(ports_, request_, three_, "E", {}));
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_NE(out.summary.find("Undo snapshot warning: disk full. Refusing to write without a recoverable undo snapshot."),
            std::string::npos)
      << out.summary;
  EXPECT_EQ(file(), "mine");

  // A target the system cannot write says why in its own words.
  undo_line_.reset();
  fs::remove(request_.target);
  fs::create_directories(request_.target);
  out = run_awaitable(run_three_d_world_fallback(ports_, request_, three_, "E", {}));
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_NE(out.summary.find("Fallback build failed: could not write 3D site: Is a directory"), std::string::npos)
      << out.summary;
}

TEST_F(FallbackRun, TheScaffoldKeepsTheAuthoredFailureAndSaysItIsNotTheModelsGame) {
  const fs::path texture = request_.target.parent_path() / "assets" / "grass.png";
  fs::create_directories(texture.parent_path());
  std::ofstream(texture) << "png";
  PageFallbackOutcome out = run_awaitable(
      run_game_scaffold_fallback(ports_, request_, three_, "the game never rendered", {texture.string()}));
  EXPECT_EQ(out.status, "done") << out.summary;
  EXPECT_EQ(out.outcome_label, "system_fallback_scaffold_model_did_not_converge");
  EXPECT_EQ(out.files, (std::vector<std::string>{texture.string(), request_.target.string()}));
  EXPECT_NE(out.summary.find("This is NOT a model-authored game"), std::string::npos);
  EXPECT_TRUE(out.summary.ends_with("\n\nAuthored build failure before fallback: the game never rendered"));
  EXPECT_NE(file().find(R"({"grass":"assets/grass.png"})"), std::string::npos);
  EXPECT_TRUE(asked_.empty()) << "the scaffold asks no model";

  render_fails_ = true;
  out = run_awaitable(run_game_scaffold_fallback(ports_, request_, three_, "E", {}));
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_TRUE(out.summary.starts_with(
      "the playable game was not completed: Authored build failed: E. System fallback scaffold also failed: "))
      << out.summary;

  // A target the system cannot write says why in its own words.
  render_fails_ = false;
  fs::remove(request_.target);
  fs::create_directories(request_.target);
  out = run_awaitable(run_game_scaffold_fallback(ports_, request_, three_, "E", {}));
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_TRUE(out.summary.ends_with("System fallback scaffold also failed: could not write system fallback "
                                    "scaffold: Is a directory"))
      << out.summary;
}

// The scaffold's world is as wide as the setting says: two chunks on each side of the player's
// own unless set, a number outside 0-4 taken to its nearest end, and one that is not a number the
// default.
TEST_F(FallbackRun, TheScaffoldsWorldIsAsWideAsTheSettingSays) {
  struct Case {
    std::optional<std::string> value;
    const char* radius;
  };
  const std::vector<Case> cases = {{std::nullopt, "2"}, {"0", "0"}, {"3", "3"}, {"9", "4"}, {"-1", "0"}, {"wide", "2"}};
  for (const Case& c : cases) {
    MapEnv env;
    if (c.value) env.set("SIVO_GAME_SCAFFOLD_WORLD_RADIUS", *c.value);
    ports_.env = &env;
    const PageFallbackOutcome out = run_awaitable(run_game_scaffold_fallback(ports_, request_, three_, "E", {}));
    EXPECT_EQ(out.status, "done") << out.summary;
    EXPECT_NE(file().find(std::string("const CHUNK = 16, RADIUS = ") + c.radius + ", "), std::string::npos)
        << c.value.value_or("unset");
  }
  ports_.env = nullptr;
}

}  // namespace
}  // namespace sivo::operator_::builder
