// The behaviour contract of a finished page: a page without hooks gets the model's block in front
// of its last </script>, and the page on disk is only changed when the block carries both hooks
// and the page still renders; a page that has hooks, needs none or has no script is left alone,
// except a game whose hooks do not read its live state, whose hook region is rewired.
#include "operator/builder/contract_hooks.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "operator/builder/walkthrough_prompts.h"
#include "operator/testing/scripted_web_repair_ports.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kCounter =
    "<!doctype html>\n<html><body>\n<button id=\"inc\">+</button> <span id=\"n\">0</span>\n<script>\n"
    "let count = 0;\ndocument.getElementById('inc').onclick = () => { count += 1; "
    "document.getElementById('n').textContent = count; };\n</script>\n</body></html>\n";
const std::string kHooks =
    "window.__sivoState = () => ({ count });\nwindow.__sivoActions = { reset: () => { count = 0; } };\n";

class ContractHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_.script.render = [this](fs::path p, bool, bool) -> boost::asio::awaitable<CheckResult> {
      rendered_.push_back(sivo::testing::read_file(p));
      if (rendered_.back().find("throw") != std::string::npos)
        co_return CheckResult::fail("Uncaught Error: broken at line 9");
      co_return CheckResult::pass();
    };
    ports_.script.call_model = [this](json body) -> boost::asio::awaitable<Result<json>> {
      requests_.push_back(body);
      std::string reply = replies_.empty() ? std::string("no answer") : replies_.front();
      if (!replies_.empty()) replies_.pop_front();
      co_return json{{"message", {{"content", reply}}}};
    };
    ports_.script.emit = [this](json e) { labels_.push_back(e.value("label", "")); };
  }
  std::optional<std::string> run(const std::string& page, bool is_game, bool needs_contract) {
    path_ = dir_.write("index.html", page);
    ContractHooksJob job{.model = "m",
                         .task = "make a counter app",
                         .path = path_,
                         .content = page,
                         .is_game = is_game,
                         .needs_contract = needs_contract};
    return sivo::testing::run_awaitable(repair_behavior_contract_hooks(ports_, std::move(job)));
  }
  bool said(std::string_view start) const {
    return std::ranges::any_of(labels_, [&](const std::string& l) { return l.starts_with(start); });
  }

  sivo::testing::TempDir dir_;
  fs::path path_;
  sivo::operator_::testing::ScriptedWebRepairPorts ports_;
  std::deque<std::string> replies_;
  std::vector<json> requests_;
  std::vector<std::string> rendered_, labels_;
};

TEST_F(ContractHooksTest, MissingHooksAreInsertedBeforeTheLastScriptEndAndRendered) {
  replies_ = {json{{"insertion", kHooks}}.dump()};
  const auto hooked = run(kCounter, false, true);
  ASSERT_TRUE(hooked);
  const std::string expected =
      kCounter.substr(0, kCounter.rfind("</script>")) + kHooks + kCounter.substr(kCounter.rfind("</script>"));
  EXPECT_EQ(*hooked, expected);
  EXPECT_EQ(sivo::testing::read_file(path_), expected);
  ASSERT_EQ(rendered_.size(), 1u);
  EXPECT_EQ(rendered_[0], expected) << "the candidate is what was rendered";
  EXPECT_TRUE(said("Behavior contract hooks are missing - inserting them before line 7..."));
  EXPECT_TRUE(said("✓ behavior contract hooks inserted and render-clean"));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0]["options"]["temperature"], 0.15);
  EXPECT_EQ(requests_[0]["options"]["num_predict"], 1800);
  const std::string user = requests_[0]["messages"][1]["content"];
  EXPECT_NE(user.find("Insertion anchor: immediately before the final </script> at line 7"),
            std::string::npos);
  EXPECT_NE(user.find("Use the existing live state; do not invent fake detached state."), std::string::npos)
      << "a plain app is not told about a game's canonical state";
  EXPECT_NE(user.find("addItem/updateItem/deleteItem"), std::string::npos) << user;
}

TEST_F(ContractHooksTest, ABlockThatBreaksTheRenderOrLacksAHookLeavesThePageAsItWas) {
  const struct {
    const char* name;
    std::string reply;
    size_t renders;
  } cases[] = {
      {"breaks the render", json{{"insertion", kHooks + "throw new Error('x');\n"}}.dump(), 1},
      {"lacks the actions hook", json{{"insertion", "window.__sivoState = () => ({ count });\n"}}.dump(), 0},
      {"placeholder", R"({"insertion":"<hook block only>"})", 0},
      {"not json", "I added the hooks.", 0},
  };
  for (const auto& c : cases) {
    rendered_.clear();
    replies_ = {c.reply};
    EXPECT_FALSE(run(kCounter, false, true)) << c.name;
    EXPECT_EQ(sivo::testing::read_file(path_), kCounter) << c.name;
    EXPECT_EQ(rendered_.size(), c.renders) << c.name;
  }
  EXPECT_TRUE(said("⤺ inserted behavior hooks broke render (Uncaught Error: broken at line 9) - reverted"));
}

TEST_F(ContractHooksTest, APageWithHooksWithoutNeedOrWithoutScriptIsNotAskedAbout) {
  replies_ = {json{{"insertion", kHooks}}.dump()};
  const std::string with_hooks = kCounter.substr(0, kCounter.rfind("</script>")) + kHooks + "</script>\n";
  EXPECT_FALSE(run(with_hooks, false, true));
  EXPECT_FALSE(run(kCounter, false, false));
  EXPECT_FALSE(run("<!doctype html><html><body><p>hi</p></body></html>\n", true, false));
  EXPECT_TRUE(requests_.empty());
}

TEST_F(ContractHooksTest, AGameIsToldAboutItsLiveGameStateAndMustWireIt) {
  const std::string game =
      "<!doctype html>\n<html><body><canvas id=\"c\"></canvas>\n<script>\nconst gameState = { score: 0 };\n"
      "</script>\n</body></html>\n";
  replies_ = {
      json{{"insertion", "window.__sivoState = () => ({ score: 1 });\nwindow.__sivoActions = {};\n"}}.dump(),
      json{{"insertion",
            "window.__sivoState = () => ({ score: gameState.score });\nwindow.__sivoActions = { reset: "
            "() => { gameState.score = 0; } };\n"}}
          .dump()};
  EXPECT_FALSE(run(game, true, false)) << "hooks detached from gameState are dropped";
  EXPECT_EQ(sivo::testing::read_file(path_), game);
  const std::string user = requests_.at(0)["messages"][1]["content"];
  // The requirement is the one the walkthrough's game steps carry, word for word.
  EXPECT_NE(user.find("\n- " + std::string(canonical_state_requirement()) + "\n"), std::string::npos) << user;
  EXPECT_NE(user.find("do not keep separate hidden player/enemy health or position truth"), std::string::npos);
  EXPECT_TRUE(run(game, true, false));
  EXPECT_TRUE(behavior_contract_wired(sivo::testing::read_file(path_)));
}

// A game whose hooks read a copy of its state in place of its live `gameState`: the model rewrites
// the hook region, and the page keeps the rewrite only when the hooks then read `gameState` and
// the page still renders.
const std::string kDetachedGame =
    "<!doctype html>\n<html><body><canvas id=\"c\"></canvas>\n<script>\n"
    "const gameState = { score: 0 };\nconst state = { score: 0 };\n"
    "window.__sivoState = () => ({ score: state.score });\n"
    "window.__sivoActions = { reset: () => { state.score = 0; } };\n"
    "</script>\n</body></html>\n";
const std::string kWired =
    "window.__sivoState = () => ({ score: gameState.score });\n"
    "window.__sivoActions = { reset: () => { gameState.score = 0; } };\n";

std::string region_answer(int first, int last, const std::string& replacement) {
  return json{{"line_start", first}, {"line_end", last}, {"replacement", replacement}}.dump();
}

TEST_F(ContractHooksTest, AGameWhoseHooksReadADetachedStateGetsTheirRegionRewired) {
  replies_ = {region_answer(6, 8, kWired)};
  const auto wired = run(kDetachedGame, true, false);
  ASSERT_TRUE(wired);
  std::string expected = kDetachedGame;
  const size_t from = expected.find("window.__sivoState");
  expected.replace(from, expected.find("</script>") - from, kWired);
  EXPECT_EQ(*wired, expected);
  EXPECT_EQ(sivo::testing::read_file(path_), expected);
  EXPECT_TRUE(behavior_contract_wired(*wired));
  EXPECT_TRUE(said("Behavior hooks need live canonical state wiring - repairing lines 6-8..."));
  EXPECT_TRUE(said("✓ behavior hooks wired to canonical live state"));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(requests_[0]["messages"][0]["content"].get<std::string>().starts_with(
      "You repair one selected behavior-contract region"));
  EXPECT_EQ(requests_[0]["options"]["temperature"], 0.15);
  EXPECT_EQ(requests_[0]["options"]["num_predict"], 2600);
  const std::string user = requests_[0]["messages"][1]["content"];
  EXPECT_NE(user.find("Selected region: behavior-contract lines 6-8"), std::string::npos) << user;
  EXPECT_NE(user.find("Required invariant:\n" + std::string(canonical_state_requirement()) + "\n"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find("definition/context for `gameState`"), std::string::npos) << user;

  // Hooks that already read the live state, or an app's hooks, are left as they are.
  requests_.clear();
  EXPECT_FALSE(run(*wired, true, false));
  const std::string app_hooks = kCounter.substr(0, kCounter.rfind("</script>")) + kHooks + "</script>\n";
  EXPECT_FALSE(run(app_hooks, false, true));
  EXPECT_TRUE(requests_.empty());
}

TEST(ContractHooksWiring, TheHooksAreJudgedWhereThePageDefinesThem) {
  const struct {
    const char* name;
    std::string page;
    bool wired;
  } cases[] = {
      {"both hooks read gameState", "<script>const gameState = {};\n" + kWired + "</script>", true},
      {"a button calls the actions before the script defines them",
       "<button onclick=\"window.__sivoActions.reset()\">Again</button><script>const gameState = {};\n" +
           kWired + "</script>",
       true},
      {"the state hook reads another object",
       "<script>const gameState = {};\nwindow.__sivoState = () => ({ score: 1 });\nwindow.__sivoActions = { "
       "reset: "
       "() => { gameState.score = 0; } };\n</script>",
       false},
      {"a comparison is no definition",
       "<script>const gameState = {};\nif (window.__sivoActions == null) {}\n" + kWired + "</script>", true},
      {"no gameState at all", kDetachedGame, false},
      {"gameState only after the actions, which never mention it",
       "<script>window.__sivoState = () => ({});\nwindow.__sivoActions = { reset() {} };\nconst gameState = "
       "{};\n"
       "</script>",
       false},
      {"the state hook follows the actions hook",
       "<script>const gameState = {};\nwindow.__sivoActions = { hit() { gameState.hp -= 1; } };\n"
       "window.__sivoState = () => gameState;\n</script>",
       false},
      // The whole block counts, however long: its attack action stands past the first 1200 bytes.
      {"a long actions block calls triggerPlayerAttack",
       "<script>const gameState = {};\nwindow.__sivoState = () => gameState;\nwindow.__sivoActions = {\n  "
       "note: '" +
           std::string(1500, 'x') + "',\n  attack() { triggerPlayerAttack(); },\n};\n</script>",
       true},
      {"an attack after a closed actions block is not the block's",
       "<script>const gameState = {};\nwindow.__sivoState = () => gameState;\nwindow.__sivoActions = { "
       "reset() {} "
       "};\nfunction attack() { triggerPlayerAttack(); }\n</script>",
       false},
      // No braces after the actions hook: 1200 bytes of it, cut between characters.
      {"no block, text of two-byte characters",
       "<script>const gameState = {};\nwindow.__sivoState = () => gameState;\nwindow.__sivoActions = null; "
       "//  " +
           [] {
             std::string s;
             for (int i = 0; i < 700; ++i) s += "\u00e9";
             return s;
           }() +
           " setPositions\n</script>",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(behavior_contract_wired(c.page), c.wired) << c.name;
}

TEST(ContractHooksWiring, TheActionsBlockRunsFromTheSearchLineToTheClosingBracesLine) {
  const std::string page =
      "<script>\nconst gameState = {};\nwindow.__sivoState = () => gameState;\nwindow.__sivoActions = {\n"
      "  a() { gameState.x = 1; },\n};\nnext();\n</script>";
  const size_t state = page.find("window.__sivoState");
  const auto span = actions_block_span(page, state + 5);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->first, state) << "from the start of the line holding the position";
  EXPECT_EQ(page.substr(span->second, 8), "\nnext();") << "to the end of the closing brace's line";
  EXPECT_EQ(actions_block_span(page, page.find("next();")), std::nullopt) << "no actions hook after it";
  EXPECT_EQ(actions_block_span("window.__sivoActions = actions;", 0), std::nullopt) << "no brace";
  EXPECT_EQ(actions_block_span("window.__sivoActions = { a() {}", 0), std::nullopt) << "no matching brace";
}

TEST_F(ContractHooksTest, ARewiringThatIsRefusedStillDetachedOrBreaksTheRenderLeavesTheGameAsItWas) {
  const struct {
    const char* name;
    std::string reply;
    size_t renders;
    const char* said;
  } cases[] = {
      {"wrong lines", region_answer(5, 8, kWired), 0,
       "Rejected canonical-state hook repair output before apply: region repair JSON referenced lines 5-8, "
       "but the selected region is lines 6-8"},
      {"still detached",
       region_answer(6, 8, "window.__sivoState = () => ({ score: 1 });\nwindow.__sivoActions = {};\n"), 0,
       nullptr},
      {"breaks the render", region_answer(6, 8, kWired + "throw new Error('x');\n"), 1,
       "⤺ canonical-state hook repair broke render (Uncaught Error: broken at line 9) - reverted"},
  };
  for (const auto& c : cases) {
    rendered_.clear();
    labels_.clear();
    replies_ = {c.reply};
    EXPECT_FALSE(run(kDetachedGame, true, false)) << c.name;
    EXPECT_EQ(sivo::testing::read_file(path_), kDetachedGame) << c.name;
    EXPECT_EQ(rendered_.size(), c.renders) << c.name;
    if (c.said) {
      EXPECT_TRUE(said(c.said)) << c.name;
    }
  }
}

// The hooks asked of a page follow what it is: a fighting game's combat actions, an app's own
// record actions with a self-test, or a page's own controls and no fighter actions.
TEST(ContractHooks, TheHooksAskedFollowWhatThePageIs) {
  EXPECT_TRUE(self_test_hooks_instruction("a boxing game in 3D", true)
                  .starts_with("Expose reset(), triggerPlayerAttack(), setPositions({ player:{x,y,z}, enemy:{x,y,z} })"));
  const std::string app = self_test_hooks_instruction("an expense tracker", false);
  EXPECT_TRUE(app.starts_with("Expose reset() when possible plus artifact-specific actions that match THIS "
                              "app/tool's real controls."))
      << app;
  EXPECT_TRUE(app.ends_with("Include a self-test when practical that adds a record, edits it, deletes it, and "
                            "verifies the totals/counts/state changed."))
      << app;
  EXPECT_EQ(self_test_hooks_instruction("a bakery landing page", false),
            "Expose reset() when possible plus artifact-specific actions that match THIS artifact's real "
            "controls, such as scrollToSection/openMenu/togglePricing/filterItems/addToCart/openModal/"
            "submitContact when those behaviors exist. Do not expose fighter/combat actions unless the "
            "artifact is actually a fighter/combat game.");
}

}  // namespace
}  // namespace sivo::operator_::builder
