// The page repairs and the exit gate over checks that judge the page's text the way the browser
// checks judge the snake: a dead Start button and an unthrottled loop fail gameplay.
#include "operator/builder/web_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/builder/verified_2d_pass.h"
#include "operator/testing/case_rows.h"
#include "operator/testing/scripted_web_repair_ports.h"
#include "operator/testing/snake_pages.h"
#include "operator/verify/verified_2d.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace snake = sivo::operator_::testing;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class WebRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = dir_.write("snake.html", snake::faulty_snake_page());
    ports_.script.render = [this](fs::path p, bool, bool gate) -> boost::asio::awaitable<CheckResult> {
      ++renders_;
      if (gate) ++gated_renders_;
      if (!render_runs_) co_return CheckResult::unjudged("chromium could not launch");
      const std::string text = read(p);
      if (text.find("BROKEN_RENDER") != std::string::npos)
        co_return CheckResult::fail("JS errors on load: pageerror: TypeError: x is not a function at line 3");
      co_return CheckResult::pass();
    };
    ports_.script.gameplay = [this](fs::path p) -> boost::asio::awaitable<CheckResult> {
      ++plays_;
      if (!gameplay_runs_) co_return CheckResult::unjudged("verifier_error: chromium could not launch");
      const std::string text = read(p);
      if (text.find("THROWS_IN_PLAY") != std::string::npos)
        co_return CheckResult::fail("runtime_js_error: severity=hard; observed=pageerror: TypeError: boom");
      if (text.find("window.__actions &&") != std::string::npos)
        co_return CheckResult::fail("visible_control_no_effect: severity=hard; probe=clicked button Start");
      if (text.find("if (state.running) step();") != std::string::npos)
        co_return CheckResult::fail("instant_terminal: severity=hard; observed=game over at 0 ms");
      co_return CheckResult::pass();
    };
    ports_.script.call_model = [this](json body) -> boost::asio::awaitable<Result<json>> {
      requests_.push_back(body);
      if (replies_.empty()) co_return fail("no scripted reply left");
      std::string reply = std::move(replies_.front());
      replies_.pop_front();
      co_return json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", reply}}}}})}};
    };
    ports_.script.emit = [this](json e) { events_.push_back(e.value("label", "")); };
  }

  WebRepairJob job(std::string failure) {
    return WebRepairJob{.model = "m",
                        .task = "make a snake game",
                        .path = page_,
                        .content = read(page_),
                        .failure = std::move(failure),
                        .is_game = true,
                        .check_gameplay = true,
                        .touched_files = &touched_,
                        .syntax_rejection = &rejection_,
                        .repairs = &repairs_};
  }
  bool saw(std::string_view part) const {
    for (const auto& e : events_)
      if (e.find(part) != std::string::npos) return true;
    return false;
  }

  sivo::testing::TempDir dir_;
  fs::path page_;
  sivo::operator_::testing::ScriptedWebRepairPorts ports_;
  bool render_runs_ = true, gameplay_runs_ = true;
  int renders_ = 0, gated_renders_ = 0, plays_ = 0;
  std::deque<std::string> replies_;
  std::vector<json> requests_;
  std::vector<std::string> events_, touched_, repairs_;
  std::optional<std::string> rejection_;
};

TEST_F(WebRepair, NormalizationThenARegionRepairFixTheSnakeAndBothAreNamed) {
  replies_ = {snake::snake_loop_search_replace()};
  auto repaired = sivo::testing::run_awaitable(repair_web_artifact(
      ports_, job("visible_control_no_effect: severity=hard; instant_terminal: severity=hard")));
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, snake::repaired_snake_page());
  EXPECT_EQ(read(page_), snake::repaired_snake_page());
  EXPECT_EQ(touched_, std::vector<std::string>{page_.string()});
  ASSERT_EQ(repairs_.size(), 2u);
  EXPECT_EQ(repairs_[0],
            "deterministic web repair: rewired inline handlers to the window.__sivoActions object contract");
  EXPECT_TRUE(repairs_[1].starts_with("region repair of gameplay-")) << repairs_[1];
  // One model call, shaped as a region repair quoting the gameplay failure left after normalization.
  ASSERT_EQ(requests_.size(), 1u);
  const std::string user = requests_[0]["messages"][1]["content"];
  EXPECT_NE(
      user.find("Deterministic web repair did not pass gameplay verification: gameplay verification failed: "
                "instant_terminal"),
      std::string::npos)
      << user;
  EXPECT_NE(user.find(snake::kSnakeUnthrottledLoop), std::string::npos);
  // The instant game over is told what must become true and the directive of a terminal-state
  // failure.
  EXPECT_NE(user.find("Expected transition(s) that must become true:\n1. do not enter gameOver/terminal "
                      "immediately after start;"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find("\n\nDeterministic repair directive for this failure class:\nTerminal-state failure: "
                      "make win/lose/KO reachable"),
            std::string::npos)
      << user;
  EXPECT_EQ(requests_[0]["tool_choice"], "none");
  EXPECT_EQ(requests_[0]["options"]["temperature"], 0.15);
  // Candidate renders skip the request-specifics gate.
  EXPECT_EQ(gated_renders_, 0);
  EXPECT_TRUE(saw("✓ best-of-3 region repair kept candidate 1 (attempt 1)"));
}

TEST_F(WebRepair, ARepairThatFailsDropsOnlyItsOwnDeterministicStep) {
  // An earlier repair of the page, in the same list, is not undone by a later repair that fails.
  repairs_ = {"deterministic web repair: an earlier accepted fix"};
  replies_ = {"no edit", "no edit", "no edit", "no edit", "no edit",
              "no edit", "no edit", "no edit", "no edit"};
  auto repaired = sivo::testing::run_awaitable(repair_web_artifact(
      ports_, job("visible_control_no_effect: severity=hard; instant_terminal: severity=hard")));
  EXPECT_FALSE(repaired);
  EXPECT_EQ(repairs_, std::vector<std::string>{"deterministic web repair: an earlier accepted fix"});
  EXPECT_EQ(read(page_), snake::faulty_snake_page());
}

TEST_F(WebRepair, AnUnusableSampleIsAnApplyFailureAndTheNextCandidateIsTried) {
  replies_ = {"I would change the loop.", "<<<<<<< SEARCH\nno such text\n=======\nx\n>>>>>>> REPLACE\n",
              snake::snake_loop_search_replace()};
  auto repaired =
      sivo::testing::run_awaitable(repair_web_artifact(ports_, job("instant_terminal: severity=hard")));
  ASSERT_TRUE(repaired);
  EXPECT_EQ(requests_.size(), 3u);
  EXPECT_TRUE(saw("Rejected localized repair candidate 1/3 before apply"));
  EXPECT_TRUE(saw("Rejected localized repair candidate 2/3 before apply"));
  EXPECT_TRUE(saw("kept candidate 3 (attempt 1)"));
  // The temperatures rise over the samples.
  EXPECT_EQ(requests_[1]["options"]["temperature"], 0.28);
  EXPECT_EQ(requests_[2]["options"]["temperature"], 0.4);
}

// No candidate passes: the one that rendered but still failed its play beats the one that broke
// the render and the one that could not be applied, becomes the next attempt's base, and its
// failure is what the next attempt is told; later attempts sample hotter, and after the third the
// page is put back as it was.
TEST_F(WebRepair, WithoutAPassTheBestRenderedCandidateIsTheNextBaseAndItsFailureTheNextPrompt) {
  const std::string start = read(page_);
  const auto edit = [](const std::string& marker) {
    return std::string("<<<<<<< SEARCH\n") + snake::kSnakeUnthrottledLoop + "=======\n" +
           snake::kSnakeUnthrottledLoop + "// " + marker + "\n>>>>>>> REPLACE\n";
  };
  replies_ = {edit("THROWS_IN_PLAY"), edit("BROKEN_RENDER"), "no"};
  EXPECT_FALSE(sivo::testing::run_awaitable(repair_web_artifact(ports_, job("instant_terminal: severity=hard"))));
  EXPECT_TRUE(saw("Candidate 2/3 broke render: JS errors on load"));
  EXPECT_TRUE(saw("No region candidate passed; continuing from best render-clean candidate 1 for the next "
                  "repair round."));
  ASSERT_GE(requests_.size(), 6u);
  const auto user_of = [this](size_t i) { return requests_[i]["messages"].back()["content"].get<std::string>(); };
  EXPECT_NE(user_of(3).find("Concrete verifier failure:\ncandidate 1 rendered, but gameplay still failed: "),
            std::string::npos)
      << user_of(3);
  // The second attempt's base is the rendered candidate.
  EXPECT_NE(user_of(3).find("THROWS_IN_PLAY"), std::string::npos);
  EXPECT_EQ(requests_[3]["options"]["temperature"], 0.15);
  EXPECT_EQ(requests_[4]["options"]["temperature"], 0.35);
  EXPECT_EQ(requests_[5]["options"]["temperature"], 0.5);
  EXPECT_NE(user_of(requests_.size() - 1).find("Concrete verifier failure:\ncandidate 1 could not be applied: "),
            std::string::npos)
      << user_of(requests_.size() - 1);
  EXPECT_EQ(read(page_), start);
}

TEST_F(WebRepair, TheSyntaxGuardRejectsOnlyWhatBreaksAScriptThatParsedBefore) {
  // The region answer breaks the parsing script: the driver ends and the file keeps the text from
  // before that candidate (the normalized page, which rendered).
  replies_ = {std::string("<<<<<<< SEARCH\n") + snake::kSnakeUnthrottledLoop +
              "=======\nfunction gameLoop(t) {\n" + ">>>>>>> REPLACE\n"};
  auto repaired =
      sivo::testing::run_awaitable(repair_web_artifact(ports_, job("instant_terminal: severity=hard")));
  EXPECT_FALSE(repaired);
  ASSERT_TRUE(rejection_);
  EXPECT_TRUE(rejection_->starts_with("SyntaxError: ")) << *rejection_;
  EXPECT_EQ(read(page_), snake::snake_page(snake::kSnakeUnthrottledLoop,
                                           "window.__sivoActions && window.__sivoActions.start()"));
  EXPECT_TRUE(saw("Rejected localized region replacement candidate 1/3 before write"));

  // A page whose script never parsed: a candidate that still does not parse is not refused for it.
  const std::string broken = snake::snake_page(std::string(snake::kSnakeUnthrottledLoop) + "if (\n", "x()");
  page_ = dir_.write("broken.html", broken);
  rejection_.reset();
  replies_ = {snake::snake_loop_search_replace()};
  auto still =
      sivo::testing::run_awaitable(repair_web_artifact(ports_, job("instant_terminal: severity=hard")));
  EXPECT_TRUE(still);
  EXPECT_FALSE(rejection_);
}

// A candidate is held to the behaviour check between its render and its play: a deterministic
// rewrite that renders but fails its behaviour stays on disk as the working text, its failure is
// what the next repair quotes, and it is not played.
TEST_F(WebRepair, ACandidateMustPassItsBehaviorBeforeItIsPlayed) {
  std::vector<std::string> behaved;
  ports_.script.behavior = [&](fs::path p, bool is_game) -> boost::asio::awaitable<CheckResult> {
    EXPECT_TRUE(is_game);
    const std::string text = read(p);
    behaved.push_back(text);
    if (text.find("if (state.running) step();") != std::string::npos)
      co_return CheckResult::fail("self_test_failed: severity=hard; probe=called window.__sivoSelfTest()");
    co_return CheckResult::pass();
  };
  std::vector<json> changes;
  ports_.script.emit = [&](json e) {
    if (e.value("type", "") == "tool_result") changes.push_back(e);
    events_.push_back(e.value("label", ""));
  };
  replies_ = {snake::snake_loop_search_replace()};
  auto repaired = sivo::testing::run_awaitable(repair_web_artifact(
      ports_, job("visible_control_no_effect: severity=hard; instant_terminal: severity=hard")));
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, snake::repaired_snake_page());
  // The kept region candidate is shown as a change of the page.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_NE(changes[0]["diff"].get<std::string>().find("+ let lastStep = 0;"), std::string::npos)
      << changes[0].dump();
  ASSERT_EQ(behaved.size(), 2u);
  EXPECT_EQ(behaved[0], snake::snake_page(snake::kSnakeUnthrottledLoop,
                                          "window.__sivoActions && window.__sivoActions.start()"))
      << "the rewired page is checked for its behaviour";
  EXPECT_EQ(plays_, 1) << "only the candidate that behaved is played";
  ASSERT_EQ(requests_.size(), 1u);
  const std::string user = requests_[0]["messages"][1]["content"];
  EXPECT_NE(user.find("Deterministic web repair did not pass gameplay verification: behavior verification "
                      "failed: self_test_failed"),
            std::string::npos)
      << user;

  // A behaviour check that cannot run accepts nothing.
  page_ = dir_.write("snake.html", snake::faulty_snake_page());
  ports_.script.behavior = [](fs::path, bool) -> boost::asio::awaitable<CheckResult> {
    co_return CheckResult::unjudged("behavior verifier unavailable");
  };
  replies_ = {snake::snake_loop_search_replace()};
  auto unjudged =
      sivo::testing::run_awaitable(repair_web_artifact(ports_, job("instant_terminal: severity=hard")));
  EXPECT_FALSE(unjudged);
  EXPECT_EQ(read(page_), snake::faulty_snake_page());
}

// A deterministic rewrite that passes every check is shown on the panel as a change of the page.
TEST_F(WebRepair, AVerifiedDeterministicRewriteIsShownAsAPageChange) {
  const std::string dead_start =
      snake::snake_page(snake::kSnakeThrottledLoop, "window.__actions && window.__actions.start()");
  page_ = dir_.write("snake.html", dead_start);
  std::vector<json> changes;
  ports_.script.emit = [&](json e) {
    if (e.value("type", "") == "tool_result") changes.push_back(e);
    events_.push_back(e.value("label", ""));
  };
  auto repaired = sivo::testing::run_awaitable(
      repair_web_artifact(ports_, job("visible_control_no_effect: severity=hard")));
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, snake::repaired_snake_page());
  EXPECT_TRUE(requests_.empty()) << "no model call";
  EXPECT_TRUE(saw("✓ deterministic web repair verified"));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["tool"], "edit_file");
  EXPECT_EQ(changes[0]["path"], page_.string());
  EXPECT_NE(changes[0]["diff"].get<std::string>().find("window.__sivoActions"), std::string::npos);
}

// On the verified 2D path the page pass after a region candidate writes the page itself: a
// candidate that does not parse is refused before that pass, so the page on disk stays the one that
// rendered and never gets the broken script with the prelude put in front of it.
TEST_F(WebRepair, OnTheVerified2DPathARegionCandidateThatDoesNotParseNeverReachesTheDisk) {
  replies_ = {std::string("<<<<<<< SEARCH\n") + snake::kSnakeUnthrottledLoop +
              "=======\nfunction gameLoop(t) {\n" + ">>>>>>> REPLACE\n"};
  WebRepairJob two_d = job("instant_terminal: severity=hard");
  two_d.verified_2d = true;
  auto repaired = sivo::testing::run_awaitable(repair_web_artifact(ports_, std::move(two_d)));
  EXPECT_FALSE(repaired);
  ASSERT_TRUE(rejection_);
  EXPECT_TRUE(rejection_->starts_with("SyntaxError: ")) << *rejection_;
  const std::string on_disk = read(page_);
  EXPECT_EQ(on_disk, snake::snake_page(snake::kSnakeUnthrottledLoop,
                                       "window.__sivoActions && window.__sivoActions.start()"));
  EXPECT_TRUE(saw("Rejected localized region replacement candidate 1/3 before write"));
}

TEST_F(WebRepair, ACheckThatCannotRunNeverAcceptsACandidate) {
  gameplay_runs_ = false;
  replies_ = {snake::snake_loop_search_replace()};
  const std::string before = read(page_);
  auto repaired = sivo::testing::run_awaitable(repair_web_artifact(ports_, job("visible_control_no_effect")));
  EXPECT_FALSE(repaired);
  EXPECT_EQ(read(page_), before);
  EXPECT_TRUE(repairs_.empty());
  EXPECT_TRUE(saw("the checks could not run"));
}

TEST_F(WebRepair, TheGateFailsANonScriptGameplayFailureAndReRunsGameplayAfterARepair) {
  ExitGateRequest request{.goal = "make a snake game",
                          .path = page_,
                          .model = "m",
                          .is_game = true,
                          .touched_files = &touched_,
                          .repairs = &repairs_};
  auto failed = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_FALSE(failed.passed);
  EXPECT_TRUE(
      failed.text.starts_with("artifact failed final gameplay verification: visible_control_no_effect"))
      << failed.text;
  EXPECT_TRUE(requests_.empty()) << "a gameplay failure that is no script error gets no model repair";
  EXPECT_EQ(gated_renders_, 1) << "the gate's own render keeps the request-specifics gate";

  // A script error in play: repaired, then played again before the gate passes.
  page_ = dir_.write("snake2.html", snake::repaired_snake_page() + "<!-- THROWS_IN_PLAY -->\n");
  request.path = page_;
  plays_ = 0;
  const std::string fixed = snake::repaired_snake_page();
  // No usable region answer in the gate's repair nor in the runtime loop's; then the whole-file
  // rewrite.
  replies_ = {R"({"line_start":1,"line_end":1,"replacement":"x"})"};
  for (int i = 0; i < 17; ++i) replies_.push_back("bad");
  replies_.push_back(fixed);
  auto passed = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_TRUE(passed.passed) << passed.text;
  EXPECT_EQ(passed.text, "artifact exit gate passed");
  EXPECT_EQ(plays_, 1 + 1 + 1) << "the failing play, the repair's own check, the gate's play again";
  EXPECT_EQ(read(page_), fixed);
}

// Before its render the gate gives the page the clean-ups that need no failure, the import map's
// addon folder among them, and writes the page it renders.
TEST_F(WebRepair, TheGateCleansThePageBeforeItsRender) {
  const std::string page =
      "<!doctype html>\n<html><head><script type=\"importmap\">{\"imports\":{\"three\":\"https://unpkg.com/"
      "three@0.160.0/build/three.module.js\"}}</script></head><body><canvas></canvas>\n<script "
      "type=\"module\">\nimport { OrbitControls } from 'three/addons/controls/OrbitControls.js';\n</script>\n"
      "</body></html>\n";
  page_ = dir_.write("orbit.html", page);
  ExitGateRequest request{.goal = "an orbit viewer", .path = page_, .model = "m", .touched_files = &touched_};
  const ExitGateOutcome out = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_TRUE(out.passed) << out.text;
  EXPECT_TRUE(saw("Final gate applied pre-render JS validation: repaired Three.js import map addon base URL"));
  EXPECT_NE(read(page_).find("\"three/addons/\": \"https://unpkg.com/three@0.160.0/examples/jsm/\""),
            std::string::npos)
      << read(page_);
  EXPECT_EQ(touched_, std::vector<std::string>{page_.string()});
}

// The gameplay gate repairs a game at most once: a repair that passed its own play but fails the
// gate's play again ends the gate with that failure, no second repair.
TEST_F(WebRepair, TheGameplayGateRepairsOnceAndThenReportsThePlayThatStillFails) {
  page_ = dir_.write("flaky.html", snake::repaired_snake_page() + "<!-- THROWS_IN_PLAY -->\n");
  ports_.script.gameplay = [this](fs::path) -> boost::asio::awaitable<CheckResult> {
    ++plays_;
    if (plays_ == 2) co_return CheckResult::pass();
    co_return CheckResult::fail("runtime_js_error: severity=hard; observed=pageerror: TypeError: boom " +
                                std::to_string(plays_));
  };
  replies_ = {R"({"line_start":1,"line_end":1,"replacement":"x"})"};
  for (int i = 0; i < 17; ++i) replies_.push_back("bad");
  replies_.push_back(snake::repaired_snake_page());
  for (int i = 0; i < 40; ++i) replies_.push_back(snake::repaired_snake_page());
  ExitGateRequest request{.goal = "make a snake game", .path = page_, .model = "m", .is_game = true};
  const ExitGateOutcome out = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_FALSE(out.passed);
  EXPECT_EQ(out.text, "artifact failed final gameplay verification: runtime_js_error: severity=hard; "
                      "observed=pageerror: TypeError: boom 3");
  EXPECT_EQ(plays_, 3) << "the failing play, the repair's own check, the gate's one play again";
}

TEST_F(WebRepair, AnUnjudgedGameplayPassesTheGateOnlyAsAWarning) {
  gameplay_runs_ = false;
  page_ = dir_.write("ok.html", snake::repaired_snake_page());
  ExitGateRequest request{.goal = "snake", .path = page_, .model = "m", .is_game = true};
  auto out = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_TRUE(out.passed);
  EXPECT_TRUE(out.unjudged);
  EXPECT_EQ(out.text,
            "artifact exit gate passed; warnings: gameplay was not judged: verifier_error: chromium could "
            "not launch");
  auto skipped = sivo::testing::run_awaitable(
      run_artifact_exit_gate(ports_, {.path = dir_.write("page.html.txt", "x")}));
  EXPECT_TRUE(skipped.passed);
  EXPECT_EQ(skipped.text, "artifact exit gate skipped: non-HTML artifact");
  // A page that cannot be read is named with the system's reason.
  const fs::path folder = dir_.path() / "folder.HTM";
  fs::create_directories(folder);
  const auto unreadable = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, {.path = folder}));
  EXPECT_FALSE(unreadable.passed);
  EXPECT_EQ(unreadable.text, "artifact exit gate could not read " + folder.string() + ": Is a directory");
}

TEST_F(WebRepair, TheVisualJudgeOnlyAddsWarningsToAGateThatPassed) {
  page_ = dir_.write("ok.html", snake::repaired_snake_page());
  const fs::path shot = dir_.write("ok.html.shot.png", "png");
  std::vector<std::optional<fs::path>> judged;
  ports_.script.judge_visual_quality =
      [&](std::optional<fs::path> s) -> boost::asio::awaitable<std::vector<std::string>> {
    judged.push_back(s);
    co_return std::vector<std::string>{"visual_quality: cramped header"};
  };
  std::vector<json> seen;
  ports_.script.emit = [&](json e) { seen.push_back(e); };
  ExitGateRequest request{.goal = "snake", .path = page_, .model = "m", .is_game = true};
  auto out = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_TRUE(out.passed);
  EXPECT_FALSE(out.unjudged);
  EXPECT_EQ(out.text, "artifact exit gate passed; warnings: visual_quality: cramped header");
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_EQ(judged[0], shot);
  bool evented = false;
  for (const auto& e : seen)
    if (e.value("tool", "") == "visual_quality_judge") {
      evented = true;
      EXPECT_EQ(e["phase"], "artifact_exit_gate");
      EXPECT_EQ(e["screenshot_path"], shot.string());
    }
  EXPECT_TRUE(evented);
  // A gate that fails never asks the judge.
  judged.clear();
  page_ = dir_.write("broken.html", "<!doctype html><html><body>BROKEN_RENDER</body></html>");
  request.path = page_;
  request.model.clear();
  EXPECT_FALSE(sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request)).passed);
  EXPECT_TRUE(judged.empty());
}

TEST_F(WebRepair, TheGateKeepsBuildingAPageThatLacksItsAssetsOrWhatWasAsked) {
  const std::string still =
      "<!doctype html>\n<html><body><h1>Orbit</h1><img src=\"assets/planet.png\"></body></html>\n";
  page_ = dir_.write("orbit.html", still);
  ExitGateRequest request{.goal = "a spinning planet", .path = page_, .model = "m"};
  auto out = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_FALSE(out.passed);
  EXPECT_EQ(out.text,
            "artifact failed final asset verification: missing local asset reference(s): assets/planet.png");

  fs::create_directories(dir_.path() / "assets");
  std::ofstream(dir_.path() / "assets" / "planet.png") << "png";
  request.completion = {.interactive = true, .keeps_moving = true, .expected_features = {"a star field"}};
  out = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_FALSE(out.passed);
  EXPECT_EQ(
      out.text,
      "keep building: missing any way for a person to act on it - no event listener, handler or control, "
      "anything that keeps it moving once it starts - no animation loop and no timer, promised at the "
      "start of this run: a star field");
  EXPECT_EQ(read(page_), still) << "the page stays as it was";
  EXPECT_TRUE(requests_.empty());

  page_ =
      dir_.write("orbit2.html",
                 "<!doctype html>\n<html><body><h1>Orbit</h1><div class=\"stars\"></div><img "
                 "src=\"assets/planet.png\"><button onclick=\"spin()\">Spin</button><script>function spin() "
                 "{}\nrequestAnimationFrame(spin);</script></body></html>\n");
  request.path = page_;
  out = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_TRUE(out.passed) << out.text;
}

TEST_F(WebRepair, TheBehaviorGateRepairsDeterministicallyAndStillPlaysTheGame) {
  int behaviors = 0;
  bool behavior_runs = true;
  ports_.script.behavior = [&](fs::path p, bool is_game) -> boost::asio::awaitable<CheckResult> {
    ++behaviors;
    EXPECT_TRUE(is_game);
    if (!behavior_runs) co_return CheckResult::unjudged("behavior verifier unavailable");
    if (read(p).find("window.__actions &&") != std::string::npos)
      co_return CheckResult::fail(
          "visible_control_no_effect: severity=hard; probe=activated visible control button Start");
    co_return CheckResult::pass();
  };
  ExitGateRequest request{
      .goal = "make a snake game", .path = page_, .model = "", .is_game = true, .repairs = &repairs_};
  // The dead Start button is rewired, and the game is still played: its instant game over fails it.
  auto out = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_FALSE(out.passed);
  EXPECT_TRUE(out.text.starts_with("artifact failed final gameplay verification: instant_terminal"))
      << out.text;
  EXPECT_EQ(behaviors, 2);
  EXPECT_EQ(plays_, 1);
  EXPECT_TRUE(saw("Final behavior gate found an issue: visible_control_no_effect"));
  EXPECT_TRUE(saw("✓ deterministic behavior repair fixed the final gate issue"));
  ASSERT_EQ(repairs_.size(), 1u);
  EXPECT_TRUE(repairs_[0].starts_with("deterministic behavior repair: rewired inline handlers"))
      << repairs_[0];

  // A behaviour failure nothing repairs: the page is kept, and the gate says it is still converging.
  page_ = dir_.write("dead.html",
                     "<!doctype html>\n<html><body><button>Start</button><script>\nwindow.__actions && "
                     "0;\n</script></body></html>\n");
  request.path = page_;
  request.is_game = false;
  request.behavior_gate = true;
  ports_.script.behavior = [&](fs::path, bool) -> boost::asio::awaitable<CheckResult> {
    co_return CheckResult::fail("self_test_failed: severity=hard; probe=called window.__sivoSelfTest()");
  };
  out = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_FALSE(out.passed);
  EXPECT_EQ(
      out.text,
      "Still converging: interactivity is not yet fully verified (self_test_failed: severity=hard; "
      "probe=called window.__sivoSelfTest()). The render-clean artifact was preserved, but this run must "
      "continue repair rather than claim completion.");

  // A verifier that cannot run is a warning.
  page_ = dir_.write("ok.html", snake::repaired_snake_page());
  request.path = page_;
  behavior_runs = false;
  ports_.script.behavior = [&](fs::path, bool) -> boost::asio::awaitable<CheckResult> {
    co_return CheckResult::unjudged("behavior verifier unavailable");
  };
  out = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_TRUE(out.passed) << out.text;
  EXPECT_TRUE(out.unjudged);
  EXPECT_EQ(out.text,
            "artifact exit gate passed; warnings: behavior was not judged: behavior verifier unavailable");
}

TEST_F(WebRepair, TheRuntimeLoopStopsAtOnceOnACancelAndAtItsBounds) {
  const std::string js = "runtime_js_error: severity=hard; observed=pageerror: TypeError: boom";
  // Not a script error, or no model: nothing, no event.
  EXPECT_FALSE(sivo::testing::run_awaitable(run_runtime_repair(ports_, job("instant_terminal"))));
  WebRepairJob no_model = job(js);
  no_model.model = " ";
  EXPECT_FALSE(sivo::testing::run_awaitable(run_runtime_repair(ports_, no_model)));
  EXPECT_TRUE(events_.empty());

  ports_.cancel = std::make_shared<CancelToken>();
  ports_.cancel->cancel();
  EXPECT_FALSE(sivo::testing::run_awaitable(run_runtime_repair(ports_, job(js))));
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(plays_ + renders_, 0);
  EXPECT_TRUE(saw("Stopping full-file runtime repair: the run was cancelled."));

  ports_.cancel.reset();
  events_.clear();
  auto rounds =
      sivo::testing::run_awaitable(run_runtime_repair(ports_, job(js), RuntimeRepairLimits{.max_rounds = 1}));
  EXPECT_FALSE(rounds);
  EXPECT_TRUE(saw("generous repair attempt backstop reached"));
  events_.clear();
  auto walled = sivo::testing::run_awaitable(
      run_runtime_repair(ports_, job(js), RuntimeRepairLimits{.wall = std::chrono::seconds(0)}));
  EXPECT_FALSE(walled);
  EXPECT_TRUE(saw("Stopping full-file runtime repair: far runaway backstop reached."));
  MapEnv env;
  env.set("SIVO_RUNTIME_REPAIR_WALL_SECS", "5");
  EXPECT_EQ(runtime_repair_limits(env).wall, std::chrono::seconds(5));
  EXPECT_EQ(runtime_repair_limits(MapEnv{}).wall, std::chrono::seconds(2'592'000));
}

// A small canvas page whose script carries `marker`: the checks below read it the way the browser
// would report that page (a script error at line 3 or 9, a game whose actions do nothing).
std::string runtime_page(std::string_view marker) {
  std::string page =
      "<!doctype html>\n<html><head><title>Orbit</title></head><body>\n<canvas id=\"c\" width=\"320\" "
      "height=\"200\"></canvas>\n<script>\nconst ctx = document.getElementById('c').getContext('2d');\n// " +
      std::string(marker) + "\nfunction draw() { ctx.fillStyle = '#123'; ctx.fillRect(0, 0, 320, 200); }\n";
  for (int i = 0; i < 8; ++i)
    page += "function part" + std::to_string(i) + "() { ctx.fillStyle = '#4a" + std::to_string(i) +
            "'; ctx.fillRect(" + std::to_string(i * 20) + ", 40, 16, 16); }\n";
  return page + "draw();\n</script>\n</body></html>\n";
}

// Replies to the loop's whole-file calls come from `whole`; every other call (the region
// repairs) gets an answer that holds no edit.
class RuntimeLoop : public WebRepair {
 protected:
  void SetUp() override {
    WebRepair::SetUp();
    page_ = dir_.write("orbit.html", runtime_page("ERR_AT_3"));
    ports_.script.render = [this](fs::path p, bool, bool) -> boost::asio::awaitable<CheckResult> {
      ++renders_;
      if (!render_runs_) co_return CheckResult::unjudged("chromium could not launch");
      const std::string text = read(p);
      for (const char* line : {"3", "9"})
        if (text.find(std::string("ERR_AT_") + line) != std::string::npos)
          co_return CheckResult::fail(std::string("JS errors on load: pageerror: TypeError: draw is not a "
                                                  "function at line ") +
                                      line);
      co_return CheckResult::pass();
    };
    ports_.script.behavior = [this](fs::path p, bool game) -> boost::asio::awaitable<CheckResult> {
      ++behaviors_;
      EXPECT_TRUE(game);
      if (read(p).find("ACTIONS_DEAD") != std::string::npos)
        co_return CheckResult::fail("contract_action_no_transition: severity=hard; action=move");
      co_return CheckResult::pass();
    };
    ports_.script.call_model = [this](json body) -> boost::asio::awaitable<Result<json>> {
      const std::string system = body["messages"][0]["content"];
      std::string reply = "no edit";
      if (system.starts_with("You repair a complete self-contained HTML artifact after a real browser")) {
        whole_requests_.push_back(body);
        if (whole_.empty()) co_return fail("no scripted reply left");
        reply = std::move(whole_.front());
        whole_.pop_front();
      }
      co_return json{{"message", {{"role", "assistant"}, {"content", reply}}}};
    };
    ports_.script.emit = [this](json e) {
      events_.push_back(e.value("label", ""));
      if (e.value("type", "") == "tool_result") changes_.push_back(e);
    };
  }
  WebRepairJob runtime_job() {
    WebRepairJob j = job("JS errors on load: pageerror: TypeError: draw is not a function at line 3");
    j.task = "make an orbit game";
    j.check_gameplay = false;
    return j;
  }
  std::string whole_user(size_t i) const { return whole_requests_.at(i)["messages"][1]["content"]; }

  int behaviors_ = 0;
  std::deque<std::string> whole_;
  std::vector<json> whole_requests_, changes_;
};

// A rewrite that renders but whose game does nothing is not the repair: the behaviour verifier
// holds it, and the browser's error moving or coming back is named on the way to a page that
// passes both checks. The last reply comes as a write_file call and is still taken.
TEST_F(RuntimeLoop, AGameRewriteMustAlsoPassItsBehaviorAndTheErrorsLineIsFollowed) {
  const std::string good = runtime_page("fixed");
  whole_ = {
      runtime_page("ACTIONS_DEAD"), runtime_page("ERR_AT_9"), runtime_page("ERR_AT_3"),
      "<tool_call>\n" +
          json{{"name", "write_file"}, {"arguments", {{"path", page_.string()}, {"content", good}}}}.dump() +
          "\n</tool_call>"};
  auto repaired = sivo::testing::run_awaitable(run_runtime_repair(ports_, runtime_job()));
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, good);
  EXPECT_EQ(read(page_), good);
  ASSERT_EQ(whole_requests_.size(), 4u);
  EXPECT_NE(
      whole_user(1).find("runtime is clean, but play/behavior verification still failed after full-file "
                         "repair: contract_action_no_transition"),
      std::string::npos)
      << whole_user(1);
  EXPECT_NE(
      whole_user(2).find("browser still reports runtime/render failure after full-file repair: JS errors "
                         "on load: pageerror: TypeError: draw is not a function at line 9"),
      std::string::npos)
      << whole_user(2);
  EXPECT_TRUE(
      saw("Full-file runtime repair made progress: original line 3 cleared; browser now reports line 9."));
  EXPECT_TRUE(saw("Same JS error recurred at line 3; escalating the next full-file runtime rewrite"));
  EXPECT_TRUE(saw("Trying full-file runtime repair fallback (attempt 4)..."));
  EXPECT_TRUE(saw("✓ full-file runtime repair verified (attempt 4)"));
  EXPECT_GE(behaviors_, 2);
  // Each candidate written is shown as a change of the page.
  EXPECT_EQ(changes_.size(), 4u);
  EXPECT_EQ(touched_, std::vector<std::string>{page_.string()});
}

// A whole-file rewrite that imports an addon without its folder gets the folder before it is
// written and checked.
TEST_F(RuntimeLoop, ARewritesAddonImportsGetTheirFolder) {
  const std::string fixed = runtime_page("fixed");
  const std::string bad_import = "import { OrbitControls } from 'three/addons/OrbitControls.js';\n";
  const std::string good_import = "import { OrbitControls } from 'three/addons/controls/OrbitControls.js';\n";
  std::string rewrite = fixed;
  rewrite.insert(rewrite.find("</body>"), "<script type=\"module\">\n" + bad_import + "</script>\n");
  whole_ = {rewrite};
  auto repaired = sivo::testing::run_awaitable(run_runtime_repair(ports_, runtime_job()));
  ASSERT_TRUE(repaired);
  EXPECT_NE(repaired->find(good_import), std::string::npos) << *repaired;
  EXPECT_EQ(repaired->find(bad_import), std::string::npos);
  EXPECT_EQ(read(page_), *repaired);
}

// With no browser to check a candidate the loop cannot converge: it stops after its first
// rewrite and puts the page back, never spending its rounds on model calls.
TEST_F(RuntimeLoop, AChecklessLoopStopsAtItsFirstCandidateAndRestoresThePage) {
  const std::string before = read(page_);
  render_runs_ = false;
  whole_ = {runtime_page("fixed"), runtime_page("fixed"), runtime_page("fixed")};
  auto repaired = sivo::testing::run_awaitable(
      run_runtime_repair(ports_, runtime_job(), RuntimeRepairLimits{.max_rounds = 3}));
  EXPECT_FALSE(repaired);
  EXPECT_EQ(whole_requests_.size(), 1u);
  EXPECT_EQ(read(page_), before);
  EXPECT_TRUE(saw("Full-file runtime repair stopped: the checks could not run (chromium could not launch)"));
  EXPECT_FALSE(saw("backstop"));
}

// A page whose behaviour contract is missing gets the model's block in front of its last
// </script>; a try that does not parse or does not verify is put back and named in the next
// prompt, and the third try is kept.
TEST_F(WebRepair, AMissingContractIsInsertedBeforeTheLastScriptEndUntilOneVerifies) {
  const std::string page =
      "<!doctype html>\n<html><body>\n<button id=\"b\">+</button>\n<script "
      "src=\"lib.js\"></script>\n<script>\n"
      "let count = 0;\ndocument.getElementById('b').onclick = () => { count += 1; "
      "};\n</script>\n</body></html>\n";
  const std::string block =
      "window.__sivoState = () => ({ count });\nwindow.__sivoActions = { reset: () => { count = 0; } };\n";
  page_ = dir_.write("counter.html", page);
  replies_ = {"I added the contract.", json{{"insertion", "// BROKEN_RENDER\n" + block}}.dump(),
              json{{"insertion", block}}.dump()};
  WebRepairJob repair =
      job("behavior contract missing: window.__sivoState and window.__sivoActions are required");
  repair.task = "make a counter app";
  repair.is_game = false;
  repair.check_gameplay = false;
  auto repaired = sivo::testing::run_awaitable(repair_web_artifact(ports_, std::move(repair)));
  const size_t last = page.rfind("</script>");
  const std::string expected = page.substr(0, last) + block + page.substr(last);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, expected);
  EXPECT_EQ(read(page_), expected);
  ASSERT_EQ(requests_.size(), 3u);
  EXPECT_EQ(requests_[0]["options"]["temperature"], 0.15);
  EXPECT_EQ(requests_[1]["options"]["temperature"], 0.25);
  EXPECT_EQ(requests_[0]["options"]["num_predict"], 2200);
  const std::string second = requests_[1]["messages"][1]["content"];
  EXPECT_NE(second.find("Could not parse contract insertion JSON: no parseable edit JSON found"),
            std::string::npos)
      << second;
  const std::string third = requests_[2]["messages"][1]["content"];
  EXPECT_NE(third.find("The contract insertion did not pass behavior verification and was reverted: render "
                       "verification failed: "),
            std::string::npos)
      << third;
  EXPECT_NE(third.find("at line 8"), std::string::npos) << "the anchor is the last </script>";
  EXPECT_TRUE(saw("Trying behavior-contract insertion repair (attempt 1/3, before line 8)..."));
  EXPECT_TRUE(saw("↺ contract insertion still failed behavior: render verification failed"));
  EXPECT_TRUE(saw("✓ behavior-contract insertion verified (attempt 3)"));
  EXPECT_EQ(repairs_, std::vector<std::string>{"behavior-contract insertion"});
  EXPECT_EQ(touched_, std::vector<std::string>{page_.string()});
}

// An inserted contract whose checks cannot run is not judged, and no later insertion or stage
// would be judged better: the driver stops with the page as it was.
TEST_F(WebRepair, AnInsertionWhoseChecksCannotRunStopsTheRepair) {
  const std::string page =
      "<!doctype html>\n<html><body>\n<button id=\"b\">+</button>\n<script>\nlet count = 0;\n"
      "document.getElementById('b').onclick = () => { count += 1; };\n</script>\n</body></html>\n";
  page_ = dir_.write("counter.html", page);
  render_runs_ = false;
  replies_ = {json{{"insertion", "window.__sivoState = () => ({ count });\nwindow.__sivoActions = { reset: "
                                 "() => { count = 0; } };\n"}}
                  .dump()};
  WebRepairJob repair =
      job("behavior contract missing: window.__sivoState and window.__sivoActions are required");
  repair.is_game = false;
  repair.check_gameplay = false;
  EXPECT_FALSE(sivo::testing::run_awaitable(repair_web_artifact(ports_, std::move(repair))));
  EXPECT_EQ(requests_.size(), 1u) << "no further insertion or region candidate is asked for";
  EXPECT_EQ(read(page_), page);
  EXPECT_TRUE(saw("Web repair stopped: the checks could not run (chromium could not launch)"));
  EXPECT_TRUE(repairs_.empty());
}

// A page whose hooks exist but read a detached copy of its state gets its hook region rewritten
// by the model before any other region is touched; the candidate is verified and named.
class HookWiring : public WebRepair {
 protected:
  static constexpr const char* kPage =
      "<!doctype html>\n<html><body>\n<button id=\"b\">+</button>\n<script>\n"
      "let count = 0;\nconst shown = { count: 0 };\n"
      "document.getElementById('b').onclick = () => { count += 1; };\n"
      "window.__sivoState = () => ({ count: shown.count });\n"
      "window.__sivoActions = { reset: () => { count = 0; } };\n"
      "</script>\n</body></html>\n";
  WebRepairJob counter_job(std::string failure) {
    page_ = dir_.write("counter.html", kPage);
    WebRepairJob repair = job(std::move(failure));
    repair.task = "make a counter app";
    repair.is_game = false;
    repair.check_gameplay = false;
    return repair;
  }
  static std::string system_of(const json& request) { return request["messages"][0]["content"]; }
};

TEST_F(HookWiring, HooksThatReadADetachedStateAreRewiredInTheirOwnRegion) {
  replies_ = {
      "<<<<<<< SEARCH\nwindow.__sivoState = () => ({ count: shown.count });\n=======\nwindow.__sivoState = "
      "() "
      "=> ({ count });\n>>>>>>> REPLACE\n"};
  auto repaired = sivo::testing::run_awaitable(repair_web_artifact(
      ports_, counter_job("controls_no_effect: severity=hard; confidence=high; probe=pressed Space")));
  std::string expected = kPage;
  expected.replace(expected.find("({ count: shown.count })"), 24, "({ count })");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, expected);
  EXPECT_EQ(read(page_), expected);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(system_of(requests_[0]).starts_with("You repair one localized behavior/runtime defect"));
  EXPECT_EQ(requests_[0]["options"]["temperature"], 0.12);
  EXPECT_EQ(requests_[0]["options"]["num_predict"], 1200);
  const std::string user = requests_[0]["messages"][1]["content"];
  EXPECT_NE(user.find("Likely fix area: behavior-contract lines 8-10"), std::string::npos) << user;
  EXPECT_NE(user.find("window.__sivoState = () => ({ count: shown.count });"), std::string::npos) << user;
  EXPECT_TRUE(saw("Trying behavior-hook wiring repair before gameplay repair (lines 8-10)..."));
  EXPECT_TRUE(saw("✓ behavior-hook wiring repair verified"));
  EXPECT_EQ(repairs_, std::vector<std::string>{"behavior-hook wiring repair of lines 8-10"});
  EXPECT_EQ(touched_, std::vector<std::string>{page_.string()});
}

// A rewired hook region whose checks cannot run is not judged: the driver stops there, with the
// page as it was, rather than asking for region candidates nobody can check.
TEST_F(HookWiring, ARewiringWhoseChecksCannotRunStopsTheRepair) {
  replies_ = {
      "<<<<<<< SEARCH\nwindow.__sivoState = () => ({ count: shown.count });\n=======\nwindow.__sivoState = "
      "() => ({ count });\n>>>>>>> REPLACE\n"};
  WebRepairJob repair = counter_job("controls_no_effect: severity=hard; confidence=high; probe=pressed Space");
  render_runs_ = false;
  EXPECT_FALSE(sivo::testing::run_awaitable(repair_web_artifact(ports_, std::move(repair))));
  EXPECT_EQ(requests_.size(), 1u) << "no region candidate is asked for";
  EXPECT_EQ(read(page_), kPage);
  EXPECT_TRUE(saw("Web repair stopped: the checks could not run (chromium could not launch)"));
  EXPECT_FALSE(saw("↺ behavior-hook wiring repair still failed verification"));
}

TEST_F(HookWiring, AnUnusableAnswerOrAFailureThatIsNotAboutTheHooksGoesOnToTheRegionRepair) {
  replies_ = {"The hooks look fine to me."};
  auto unusable = sivo::testing::run_awaitable(
      repair_web_artifact(ports_, counter_job("self_test_failed: severity=hard; observed=ok false")));
  EXPECT_FALSE(unusable);
  ASSERT_GE(requests_.size(), 2u);
  EXPECT_TRUE(system_of(requests_[0]).starts_with("You repair one localized behavior/runtime defect"));
  EXPECT_TRUE(system_of(requests_[1]).starts_with("You repair one localized runtime/behavior defect"));
  EXPECT_TRUE(saw("Rejected behavior-hook localized repair output before apply: "));
  EXPECT_EQ(read(page_), kPage);

  requests_.clear();
  replies_.clear();
  auto other = sivo::testing::run_awaitable(
      repair_web_artifact(ports_, counter_job("canvas_blank: severity=hard; observed=distinct 1")));
  EXPECT_FALSE(other);
  for (const auto& r : requests_)
    EXPECT_FALSE(system_of(r).starts_with("You repair one localized behavior/runtime defect")) << r;
}

TEST(WebRepairTexts, AHookWiringFailureIsKnownByItsWords) {
  const testing::Row<const char*, bool> cases[] = {
      {"action ran, but window.__sivoState showed no meaningful change", true},
      {"visible_control_no_effect: severity=hard", true},
      {"Dead control: Start", true},
      {"contract_action_no_transition: severity=hard", true},
      {"__sivoState is missing score", true},
      {"the state is missing two properties", true},
      {"instant_terminal: severity=hard", false},
      {"canvas_blank: severity=hard", false},
      {"window.__sivoState ran, but nothing else was checked", false},
  };
  testing::expect_rows(cases, [](const char* failure) { return is_hook_wiring_failure(failure); });
}

// A missing contract on a page with no script end has no insertion anchor: the region stage
// takes over and samples three candidates per attempt, as for a gameplay failure.
TEST_F(WebRepair, AMissingContractWithoutAnInsertionAnchorIsSampledThreeWaysInTheRegionStage) {
  page_ = dir_.write(
      "counter.html",
      "<!doctype html>\n<html><body>\n<button id=\"b\" onclick=\"this.textContent = '1'\">+</button>\n"
      "</body></html>\n");
  replies_ = {"no", "no", "no"};
  WebRepairJob repair =
      job("behavior contract missing: window.__sivoState and window.__sivoActions are required");
  repair.is_game = false;
  repair.check_gameplay = false;
  EXPECT_FALSE(sivo::testing::run_awaitable(repair_web_artifact(ports_, std::move(repair))));
  EXPECT_FALSE(saw("Trying behavior-contract insertion repair"));
  EXPECT_TRUE(saw("Sampling region repair candidate 3/3 for attempt 1..."));
}

TEST(WebRepairTexts, AMissingContractIsKnownByItsWords) {
  const testing::Row<const char*, bool> cases[] = {
      {"Behavior contract missing: no hooks", true},
      {"behavior hooks unavailable on this page", true},
      {"window.__sivoState and window.__sivoActions are REQUIRED", true},
      {"window.__sivoState is required", false},
      {"semantic contract missing: window.__sivoContract is required", false},
      {"instant_terminal: severity=hard", false},
  };
  testing::expect_rows(cases, [](const char* failure) { return is_contract_missing_failure(failure); });
}

TEST(WebRepairTexts, AScriptErrorIsKnownByAnyOfItsMarkers) {
  for (const char* failure :
       {"JS errors during play: boom", "Uncaught TypeError: x", "Unexpected end of input at line 9",
        "Identifier 'renderer' has already been declared", "Failed to resolve module specifier \"three\"",
        "the script was blocked by a null value", "an import map must come first", "console.error: x"})
    EXPECT_TRUE(is_js_runtime_error(failure)) << failure;
  for (const char* failure : {"no webgl canvas", "instant_terminal: game over at 0 ms", ""})
    EXPECT_FALSE(is_js_runtime_error(failure)) << failure;
}

// Each known failure gets its own hint: the row its words pick, opening with its diagnosis and
// long enough to carry the guidance that row is for (its stated length, within an eighth or so).
TEST(WebRepairTexts, EachKnownFailureGetsItsOwnFullHint) {
  const struct {
    const char* failure;
    const char* opening;
    size_t length;
  } rows[] = {
      {"TypeError: canvas.getContext is not a function", "You called something as a function", 600},
      {"RangeError: Maximum call stack size exceeded", "Infinite recursion:", 350},
      {"SyntaxError: Unexpected end of input", "SyntaxError: the script does not parse", 321},
      {"TypeError: Cannot read properties of null (reading 'getContext')",
       "Your canvas was null when you called getContext('2d')", 496},
      {"TypeError: Cannot set properties of null (setting 'textContent')",
       "An element you looked up is null, then you wrote to it", 1034},
      {"SyntaxError: Identifier 'score' has already been declared",
       "You declared the SAME identifier more than once", 443},
      {"canvas renders blank after start", "Nothing is being drawn:", 161},
      {"instant_terminal: severity=hard", "Your loop/input timing is broken.", 282},
      {"TypeError: Cannot read properties of undefined (reading 'x')",
       "A live state/object path is missing at runtime.", 169},
      {"ReferenceError: score is not defined", "You referenced an identifier before defining it.", 277},
  };
  for (const auto& row : rows) {
    const std::optional<std::string> hint = known_fix_hint(row.failure);
    ASSERT_TRUE(hint) << row.failure;
    EXPECT_TRUE(hint->starts_with(row.opening)) << row.failure << ": " << *hint;
    const size_t off = hint->size() > row.length ? hint->size() - row.length : row.length - hint->size();
    EXPECT_LE(off * 100, row.length * 15) << row.failure << ": " << hint->size() << " characters";
  }
}

TEST(WebRepairTexts, HintsClassifiersAndReplies) {
  EXPECT_TRUE(
      known_fix_hint("TypeError: X IS NOT A FUNCTION")->starts_with("You called something as a function"));
  EXPECT_TRUE(known_fix_hint("SyntaxError: Unexpected token; y is not defined")
                  ->starts_with("SyntaxError: the script"));
  EXPECT_EQ(known_fix_hint("all good"), std::nullopt);
  EXPECT_EQ(known_fix_hint_block("all good"), "");
  EXPECT_TRUE(html_looks_truncated("<html><body>"));
  EXPECT_TRUE(html_looks_truncated("<html><script>let a;</html>"));
  EXPECT_FALSE(html_looks_truncated("<html><body></body></html>"));
  EXPECT_TRUE(runtime_failure_lacks_location("pageerror: TypeError: boom"));
  EXPECT_FALSE(runtime_failure_lacks_location("pageerror: TypeError: boom at line 4"));
  EXPECT_FALSE(runtime_failure_lacks_location("TypeError: boom (file:///x.html)"));
  EXPECT_FALSE(runtime_failure_lacks_location("instant_terminal"));
  EXPECT_EQ(model_reply_text(json{{"message", {{"content", "a"}}}}), "a");
  EXPECT_EQ(model_reply_text(json{{"choices", json::array({{{"message", {{"content", "b"}}}}})}}), "b");
  EXPECT_EQ(model_reply_text(json{{"message", {{"content", 3}}}}), "");
}

// On the verified 2D path the pass gives a written page the plumbing prelude once, announced and
// written back; the exit gate keeps building a game that does not compose from the helpers.
TEST_F(WebRepair, OnTheVerified2DPathThePreludeIsInjectedAndTheGateRefusesAPageThatBypassesIt) {
  // Off, only the actions object's old name is rewired.
  const std::string shaped = apply_verified_2d_primitives(ports_, page_, read(page_), false);
  EXPECT_EQ(shaped.find(std::string(verify::kVerified2DStart)), std::string::npos);
  EXPECT_NE(shaped.find("window.__sivoActions && window.__sivoActions.start()"), std::string::npos);
  EXPECT_TRUE(saw("✓ normalized behavior-contract shape (rewired inline handlers"));
  const std::string before = read(page_);
  EXPECT_EQ(before, shaped);
  EXPECT_EQ(apply_verified_2d_primitives(ports_, page_, before, false), before) << "off: nothing more to do";
  const std::string injected = apply_verified_2d_primitives(ports_, page_, before, true);
  EXPECT_NE(injected.find(std::string(verify::kVerified2DStart)), std::string::npos);
  EXPECT_EQ(read(page_), injected);
  EXPECT_TRUE(saw("✓ injected verified 2D game plumbing prelude"));
  const auto announcements = [this] {
    return std::ranges::count_if(events_, [](auto& e) { return !e.empty(); });
  };
  const auto announced = announcements();
  EXPECT_EQ(apply_verified_2d_primitives(ports_, page_, injected, true), injected);
  EXPECT_EQ(announcements(), announced) << "a page that already has the prelude is left as it is";
  // A changed text that cannot be written is told, and the text as given goes on.
  std::string write_error;
  const fs::path nowhere = page_.parent_path() / "missing-folder" / "page.html";
  EXPECT_EQ(apply_verified_2d_primitives(ports_, nowhere, shaped, true, &write_error), shaped);
  EXPECT_EQ(write_error, "the file could not be written");

  // The snake writes its own loop and key listeners: the gate keeps building it.
  ExitGateRequest request{.goal = "make a snake game", .path = page_, .is_game = true, .verified_2d = true};
  const ExitGateOutcome refused = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_FALSE(refused.passed);
  EXPECT_TRUE(
      refused.text.starts_with("keep building: 2D canvas game must compose from the verified plumbing "
                               "helpers already in the page; missing usage of `makeInput(...)`"))
      << refused.text;

  const fs::path composed = dir_.write(
      "composed.html",
      *verify::inject_verified_2d_prelude(
          "<!doctype html>\n<html><head><title>dot</title></head><body><canvas id=\"gameCanvas\"></canvas>"
          "<button id=\"restart\">Restart</button>\n<script>\nconst input = makeInput();\n"
          "const { canvas, ctx } = getCanvas2D('#gameCanvas');\nconst createState = () => ({ x: 0 });\n"
          "let gameState = createState();\nconst assignState = (next) => { gameState = next; };\n"
          "function update(dt) { if (input.down('ArrowRight')) gameState.x += 60 * dt; }\n"
          "function draw(c) { clearCanvas(c, canvas, '#000'); c.fillRect(gameState.x, 10, 8, 8); }\n"
          "const loop = startLoop({ ctx, update, draw });\n"
          "document.getElementById('restart').onclick = () => resetState(createState, assignState, loop);\n"
          "</script></body></html>\n"));
  request.path = composed;
  const ExitGateOutcome passed = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_TRUE(passed.passed) << passed.text;
}

// A game that writes its own lookup, keys, clearing and frame loop is moved onto the helpers by
// the pass, written back, announced and traced, and then passes the gate's composition check; one
// that cannot be moved stays as it was, with the reason in the trace.
TEST_F(WebRepair, OnTheVerified2DPathARawGameIsRewrittenOntoTheHelpersWithoutAModel) {
  std::vector<json> seen;
  ports_.script.emit = [&](json e) { seen.push_back(std::move(e)); };
  const std::string raw =
      "<!doctype html>\n<html><head><title>dot</title></head><body><canvas id=\"game\"></canvas>"
      "<button id=\"restart\">Restart</button>\n<script>\n"
      "const canvas = document.getElementById('game');\nconst ctx = canvas.getContext('2d');\n"
      "const keys = {};\ndocument.addEventListener('keydown', (e) => { keys[e.code] = true; });\n"
      "document.addEventListener('keyup', (e) => { keys[e.code] = false; });\nlet state;\n"
      "function createState() { return { x: 0 }; }\nfunction assignState(next) { state = next; }\n"
      "function update(dt) { if (keys.ArrowRight) state.x += 60 * dt; }\n"
      "function draw() { ctx.clearRect(0, 0, canvas.width, canvas.height); ctx.fillRect(state.x, 10, 8, 8); "
      "}\n"
      "assignState(createState());\nfunction frame() {\n  update(1 / 60);\n  draw();\n"
      "  requestAnimationFrame(frame);\n}\nrequestAnimationFrame(frame);\n</script></body></html>\n";
  const fs::path game = dir_.write("dot.html", raw);
  const std::string out = apply_verified_2d_primitives(ports_, game, raw, true);
  EXPECT_EQ(read(game), out);
  EXPECT_EQ(verify::verified_2d_composition_issue(out), std::nullopt) << out;
  json trace, thinking;
  for (const auto& e : seen) {
    if (e.value("scope", "") == "verified_2d_detrepair") trace = e;
    if (e.value("type", "") == "op_thinking") thinking = e;
  }
  ASSERT_TRUE(trace.is_object());
  EXPECT_EQ(trace["changed"], true);
  EXPECT_TRUE(thinking.value("label", "").find("; verified 2D deterministic repair (C raw canvas acquire") !=
              std::string::npos)
      << thinking;
  ExitGateRequest request{.goal = "make a dot game", .path = game, .is_game = true, .verified_2d = true};
  const ExitGateOutcome gate = sivo::testing::run_awaitable(run_artifact_exit_gate(ports_, request));
  EXPECT_TRUE(gate.passed) << gate.text;

  // The snake runs its own loop on a state object of its own: nothing to compose from, so the
  // page keeps its text and the trace says why.
  seen.clear();
  const std::string snake = read(page_);
  const std::string kept = apply_verified_2d_primitives(ports_, page_, snake, true);
  EXPECT_NE(kept.find("const canvas = document.getElementById('board');"), std::string::npos);
  trace = json();
  for (const auto& e : seen)
    if (e.value("scope", "") == "verified_2d_detrepair") trace = e;
  ASSERT_TRUE(trace.is_object());
  EXPECT_EQ(trace["reverted"], true);
  EXPECT_TRUE(trace["original_issue"].is_string()) << trace;
}

TEST(Verified2DSwitch, ThePathIsOnlyForAMovingTwoDimensionalGameWithTheSettingOn) {
  MapEnv on;
  on.set("SIVO_ENABLE_VERIFIED_2D_GAME_PRIMITIVES_PATH", " YES ");
  const MapEnv off;
  RequestRead game{.makes = "game", .keeps_moving_on_its_own = Tristate::yes};
  EXPECT_TRUE(verified_2d_primitives_enabled(on, game));
  EXPECT_FALSE(verified_2d_primitives_enabled(off, game));
  RequestRead three_d = game;
  three_d.real_time_3d = Tristate::yes;
  EXPECT_FALSE(verified_2d_primitives_enabled(on, three_d));
  RequestRead still = game;
  still.keeps_moving_on_its_own = Tristate::unknown;
  EXPECT_FALSE(verified_2d_primitives_enabled(on, still));
  EXPECT_FALSE(verified_2d_primitives_enabled(
      on, RequestRead{.makes = "web_page", .keeps_moving_on_its_own = Tristate::yes}));
}

}  // namespace
}  // namespace sivo::operator_::builder
