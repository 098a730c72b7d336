// The gameplay verifier playing real pages in the machine's Chromium: the faulty snake (a dead
// Start button, a snake that dies at once) fails with the failures the repairs read; the repaired
// snake is playable (its keys move the snake and the score rises); without Chromium, or on a
// cancel, the game is not judged and no browser is left.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/testing/local_probes.h"
#include "core/testing/temp_dir.h"
#include "operator/testing/dot_pages.h"
#include "operator/testing/snake_pages.h"
#include "operator/verify/browser_test_config.h"
#include "operator/verify/gameplay_verifier.h"
#include "operator/verify/model_script.h"
#include "operator/verify/page_check.h"
#include "operator/verify/walkthrough_report.h"

namespace sivo::operator_::verify {
namespace {

namespace snake = sivo::operator_::testing;

class GameplayBrowser : public ::testing::Test {
 protected:
  // Each case's page played on its own, side by side (as many at once as the probes' limit lets
  // run); the verdicts in the order of the cases.
  template <typename Case, size_t N>
  std::vector<GameplayVerdict> play_each(const Case (&cases)[N], const std::string& stem) {
    GameplayVerifier& played = verifier();
    std::vector<std::future<GameplayVerdict>> running;
    for (size_t i = 0; i < N; ++i) {
      const auto page = site_.write(stem + std::to_string(i) + ".html", cases[i].page);
      running.push_back(
          std::async(std::launch::async, [&played, page] { return played.run_blocking(page, nullptr); }));
    }
    std::vector<GameplayVerdict> verdicts;
    for (auto& v : running) verdicts.push_back(v.get());
    return verdicts;
  }
  // The suite's windows. Its pages draw their first frame on load (the late-painted dot on its
  // first click, which the check gives it right after its start) and answer a key in their own
  // handler or at their next frame, so the check starts them 300 ms after the load and half of
  // each play window still spans many of their frames: a live game moves in it and a dead one
  // does not. Every wait for a page's own animation frames ends at the settle as well: the pages
  // that draw only in their handlers (the Start button's and the arrows' page) are given no frames
  // while they run beside another page, so each of those waits lasts its whole cap.
  static BrowserProbeConfig suite_config(const sivo::testing::TempDir& data) {
    auto config = browser_test_config(data, std::chrono::milliseconds(0));
    config.gameplay_settle = std::chrono::milliseconds(300);
    config.gameplay_play_percent = 50;
    return config;
  }
  // The probes and the verifier over config_, made on first use: a test that needs a longer window
  // than the suite's sets it in config_ before.
  BrowserProbes& probes() {
    if (!probes_) probes_.emplace(config_);
    return *probes_;
  }
  GameplayVerifier& verifier() {
    if (!verifier_) verifier_.emplace(probes());
    return *verifier_;
  }
  sivo::testing::TempDir data_, site_;
  BrowserProbeConfig config_ = suite_config(data_);
  std::optional<BrowserProbes> probes_;
  std::optional<GameplayVerifier> verifier_;
};

TEST_F(GameplayBrowser, TheFaultySnakeFailsOnItsDeadControlAndItsInstantGameOver) {
  // Its snake advances a cell on every frame and meets the wall 47 cells on, under a second after
  // the load at 60 frames a second: the game-over text stands before its dead Start button is
  // clicked only once that opening has run, which 1.5 s leaves room for at 32 frames a second.
  config_.gameplay_settle = std::chrono::milliseconds(1500);
  const auto page = site_.write("snake.html", snake::faulty_snake_page());
  const GameplayVerdict verdict = verifier().run_blocking(page, nullptr);
  ASSERT_FALSE(verdict.not_judged()) << verdict.detail;
  EXPECT_FALSE(verdict.passed());
  for (const char* code : {"instant_terminal: severity=hard", "visible_control_no_effect: severity=hard",
                           "playable_state_unverified: severity=hard"})
    EXPECT_NE(verdict.detail.find(code), std::string::npos) << code << "\n" << verdict.detail;
  EXPECT_EQ(verdict.detail.find("runtime_js_error"), std::string::npos) << verdict.detail;
  EXPECT_NE(verdict.detail.find("profile("), std::string::npos);
  EXPECT_EQ(verdict.report["sustained_instant_terminal"], true);
  // Its evidence lies in a private folder and the record names it.
  const auto record = verifier().latest(page);
  ASSERT_TRUE(record);
  const std::string report_path = (*record)["result"]["evidence_files"]["report_json"];
  EXPECT_TRUE(report_path.starts_with((data_.path() / "tmp").string())) << report_path;
  EXPECT_TRUE(std::filesystem::exists(report_path));
  EXPECT_EQ(std::filesystem::status(std::filesystem::path(report_path).parent_path()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// The sustained probe spans the game's own time: a snake that stops 2.5 s after the click that
// starts it plays through the six samples even when every screenshot of its huge surface is slow,
// while one that freezes 1 s after it, with no game over to say so, is not sustained, and one that
// flags game over at 0.9 s is over at once. Each stop is timed from the click, not from the load,
// so a page slow to load or a probe slow to reach the click does not move it before the samples;
// at 1 s the freeze falls between the second sample and the fourth for any probe that takes its
// first sample within about half a second of its click.
TEST_F(GameplayBrowser, TheSustainedSamplesSpanTheGamesOwnTimeHoweverSlowItsScreenshots) {
  const struct {
    const char* name;
    std::string page;
    const char* failure;  // nullptr: no sustained-play failure
  } cases[] = {
      {"a snake that stops at 2.5 s", snake::slow_shot_snake_page(2500, true), nullptr},
      {"a snake that freezes at 1 s", snake::slow_shot_snake_page(1000, false),
       "game_not_sustained_playable"},
      {"a snake that dies at 0.9 s", snake::slow_shot_snake_page(900, true), "instant_terminal"},
  };
  const std::vector<GameplayVerdict> verdicts = play_each(cases, "slow");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const GameplayVerdict& verdict = verdicts[i];
    ASSERT_FALSE(verdict.not_judged()) << c.name << ": " << verdict.detail;
    const auto& probe = verdict.report["sustained_probe"];
    EXPECT_EQ(probe["realtime_candidate"], true) << c.name << ": " << probe.dump();
    EXPECT_EQ(probe["sample_source"], "page") << c.name << ": " << probe.dump();
    // The samples lie on the game's clock 350 ms apart, however long each round trip took.
    const auto& samples = probe["samples"];
    ASSERT_EQ(samples.size(), 6u) << c.name;
    for (size_t k = 0; k < samples.size(); ++k)
      EXPECT_GE(samples[k]["t_ms"].get<int>(), static_cast<int>(k) * 350) << c.name << ": " << probe.dump();
    for (const char* code : {"game_not_sustained_playable", "instant_terminal"}) {
      const bool expected = c.failure != nullptr && std::string(c.failure) == code;
      EXPECT_EQ(verdict.detail.find(std::string(code) + ": severity=hard") != std::string::npos, expected)
          << c.name << ", " << code << ": " << verdict.detail;
    }
  }
}

// A still picture without a state hook that ignores every key is not live; its direction probe
// has no state to read, so the page is not loaded again for each of the probe's keys.
TEST_F(GameplayBrowser, AGameWithoutAStateHookIsNotReloadedForEachDirectionKey) {
  const auto page = site_.write(
      "still.html",
      "<!doctype html>\n<html><body><h1>Still</h1><canvas id=\"c\" width=\"300\" height=\"200\"></canvas>\n"
      "<script>\nconst ctx = document.getElementById('c').getContext('2d');\nctx.fillStyle = '#234';\n"
      "ctx.fillRect(0, 0, 300, 200);\nctx.fillStyle = '#e54';\nctx.fillRect(40, 40, 30, 30);\n"
      "document.addEventListener('keydown', () => {});\n</script></body></html>\n");
  const GameplayVerdict verdict = verifier().run_blocking(page, nullptr);
  ASSERT_FALSE(verdict.not_judged()) << verdict.detail;
  EXPECT_FALSE(verdict.passed());
  EXPECT_NE(verdict.detail.find("input_liveness_unverified"), std::string::npos) << verdict.detail;
  EXPECT_EQ(verdict.report["input_direction_changed"], false) << verdict.report.dump();
  EXPECT_EQ(verdict.report["input_direction_keys_tried"], 0) << verdict.report.dump();
}

TEST_F(GameplayBrowser, TheRepairedSnakePlaysItsKeysMoveItAndTheScoreRises) {
  // Its Start button sets the snake back to its first cell, seven 160 ms ticks (1.1 s) short of its
  // first food, and the check's held keys turn it away from the food's row: the score rises
  // between the two reads only when the snake reaches that food before those keys. The waits from
  // the start to them come to 1.5 s in full; at half length they and the check's own steps come
  // to about the seven ticks, and the verdict would hang on the machine's speed.
  config_.gameplay_play_percent = 100;
  const auto page = site_.write("snake.html", snake::repaired_snake_page());
  const GameplayVerdict verdict = verifier().run_blocking(page, nullptr);
  ASSERT_TRUE(verdict.passed()) << verdict.detail;
  EXPECT_TRUE(verdict.detail.starts_with("playable (canvas_non_blank=true")) << verdict.detail;
  EXPECT_EQ(verdict.report["input_state_changed"], true) << verdict.report.dump();
  EXPECT_EQ(verdict.report["numbers_changed"], true) << "the score on the page rose";
  EXPECT_EQ(verdict.report["sustained_instant_terminal"], false);
  EXPECT_EQ(verdict.report["visible_controls"]["successful"], 1);
  // The run's panel event carries the probe's exit status.
  const auto record = verifier().latest(page);
  ASSERT_TRUE(record);
  EXPECT_EQ(gameplay_record_event(*record)["exit_code"], 0) << record->dump();
}

// With no state hook and no number on the page, only the input run against the idle run tells a
// game from a picture: a dot that only the keys move is live, and a picture that the clock alone
// shades is not, since the idle page is as old at its last frame as the input page.
TEST_F(GameplayBrowser, TheInputRunAgainstTheIdleRunTellsKeysFromTheClock) {
  // The clock-shaded picture tells an idle run that did not wait out the input run only when the
  // input run is long enough to shade it more than the check's pixel threshold (8 grey levels, a
  // second): its full length (about two seconds, 15 levels) is what the page is built around.
  config_.gameplay_play_percent = 100;
  const struct {
    const char* name;
    std::string page;
    bool live;
  } cases[] = {
      {"a dot only the keys move", snake::key_moved_dot_page(), true},
      {"a picture the clock shades", snake::clock_shaded_page(), false},
  };
  const std::vector<GameplayVerdict> verdicts = play_each(cases, "dot");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const GameplayVerdict& verdict = verdicts[i];
    ASSERT_FALSE(verdict.not_judged()) << c.name << ": " << verdict.detail;
    EXPECT_EQ(verdict.passed(), c.live) << c.name << ": " << verdict.detail;
    EXPECT_EQ(verdict.report["input_outcome_diverged"], c.live) << c.name << ": " << verdict.report.dump();
    EXPECT_EQ(verdict.report["state_or_number_changed"], false) << c.name;
    EXPECT_EQ(verdict.report["input_state_changed"], false) << c.name;
    if (!c.live) {
      EXPECT_NE(verdict.detail.find("input_liveness_unverified"), std::string::npos)
          << c.name << ": " << verdict.detail;
    }
  }
}

// The surface is judged once the page has painted it: a dot whose first paint comes a second
// after its start (well inside the settle) is a playable game on a painted canvas, and the same
// page that never paints is blank.
TEST_F(GameplayBrowser, TheSurfaceIsJudgedOnceThePageHasPaintedIt) {
  // The dot paints a second after the click that starts it and the check measures its surface
  // about 400 ms after that click, for at most the settle: 1.5 s holds the paint with room to
  // spare. Only its input run against its idle run shows its keys, so that run keeps its full
  // length (about two seconds) and its last frames come well after the first paint.
  config_.gameplay_settle = std::chrono::milliseconds(1500);
  config_.gameplay_play_percent = 100;
  const struct {
    const char* name;
    std::string page;
    bool painted;
  } cases[] = {
      {"a dot first painted a second after its start", snake::late_painted_dot_page(1000), true},
      {"the same dot never painted", snake::late_painted_dot_page(-1), false},
  };
  const std::vector<GameplayVerdict> verdicts = play_each(cases, "late");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const GameplayVerdict& verdict = verdicts[i];
    ASSERT_FALSE(verdict.not_judged()) << c.name << ": " << verdict.detail;
    EXPECT_EQ(verdict.report["canvas_non_blank"], c.painted) << c.name << ": " << verdict.report.dump();
    EXPECT_EQ(verdict.passed(), c.painted) << c.name << ": " << verdict.detail;
    EXPECT_EQ(verdict.detail.find("canvas_blank: severity=hard") != std::string::npos, !c.painted)
        << c.name << ": " << verdict.detail;
  }
}

// A page of one piece on a board: a 400x300 canvas with the 60 px piece at (x, y) over a floor
// strip and a "Moves" count, the controls before them, the game's state and its handlers.
std::string board_page(const std::string& controls, const std::string& state, const std::string& handlers) {
  return "<!doctype html>\n<html><body>" + controls +
         "<p id=\"moves\">Moves 0</p>\n"
         "<canvas id=\"c\" width=\"400\" height=\"300\"></canvas>\n<script>\n"
         "const ctx = document.getElementById('c').getContext('2d');\n" +
         state +
         "function draw() {\n  ctx.fillStyle = '#123'; ctx.fillRect(0, 0, 400, 300);\n"
         "  ctx.fillStyle = '#fc3'; ctx.fillRect(x, y, 60, 60);\n"
         "  ctx.fillStyle = '#3cf'; ctx.fillRect(0, 280, 400, 20);\n}\n" +
         handlers + "draw();\n</script></body></html>\n";
}
// The end of a key handler that moved the piece: one more move counted, and the board drawn.
constexpr const char* kCountTheMove =
    "  moves += 1;\n"
    "  document.getElementById('moves').textContent = 'Moves ' + moves; draw();\n});\n";

// Controls the play finds in spite of how they are written: a Start button whose accessible name
// hides its text ("Launch" for "Start game") is still found by the text it shows, so the game
// starts and its keys are seen to move the piece; a directional control is tried again on a fresh
// page by what it says, since the main page has grown a Reset button before it in play and the
// control at its place on a fresh page is another one.
TEST_F(GameplayBrowser, ControlsAreFoundByWhatTheySay) {
  using Key = nlohmann::json::json_pointer;
  struct Case {
    const char* name;
    const char* file;
    std::string page;
    std::vector<std::pair<Key, nlohmann::json>> report;  // entries the verdict's report holds
  };
  const Case cases[] = {
      {"a start button named otherwise", "start.html",
       board_page("<button id=\"go\" aria-label=\"Launch\">Start game</button>\n<p id=\"status\">Round 0</p>",
                  "let started = false, round = 0, moves = 0, x = 170, y = 120;\n",
                  std::string("document.getElementById('go').addEventListener('click', () => {\n"
                              "  started = true; round += 1; x = 170; y = 120;\n"
                              "  document.getElementById('status').textContent = 'Round ' + round; draw();\n});\n"
                              "document.addEventListener('keydown', (e) => {\n  if (!started) return;\n"
                              "  const step = { ArrowRight: [30, 0], d: [30, 0], ArrowLeft: [-30, 0], a: [-30, 0],\n"
                              "                 ArrowUp: [0, -30], w: [0, -30], ArrowDown: [0, 30], s: [0, 30] }[e.key];\n"
                              "  if (!step) return;\n  x = Math.max(0, Math.min(340, x + step[0]));\n"
                              "  y = Math.max(0, Math.min(220, y + step[1]));\n") +
                      kCountTheMove),
       {{Key("/numbers_changed"), true}, {Key("/input_outcome_diverged"), true}}},
      {"a directional control tried again", "arrows.html",
       board_page("<div id=\"bar\"><button id=\"left\">\u2190 Left</button>"
                  "<button id=\"mode\">Draw mode</button></div>",
                  "let moves = 0, x = 250, y = 120, grown = false;\n",
                  std::string("// The button moves the piece on the board only; the page's text stays as it is.\n"
                              "document.getElementById('left').addEventListener('click', () => { x = Math.max(0, x - 90); draw(); "
                              "});\n"
                              "document.addEventListener('keydown', (e) => {\n"
                              "  if (e.code === 'Space' && !grown) {\n    grown = true;\n    const reset = "
                              "document.createElement('button');\n"
                              "    reset.textContent = 'Reset';\n    document.getElementById('bar').prepend(reset);\n  }\n"
                              "  const step = { ArrowRight: 30, d: 30, ArrowLeft: -30, a: -30 }[e.key];\n  if (!step) return;\n"
                              "  x = Math.max(0, Math.min(340, x + step));\n") +
                      kCountTheMove),
       {{Key("/visible_controls/found"), 2}, {Key("/visible_controls/successful"), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = site_.write(c.file, c.page);
    const GameplayVerdict verdict = verifier().run_blocking(page, nullptr);
    ASSERT_FALSE(verdict.not_judged()) << verdict.detail;
    EXPECT_TRUE(verdict.passed()) << verdict.detail;
    for (const auto& [at, expected] : c.report)
      EXPECT_EQ(verdict.report.value(at, nlohmann::json()), expected) << verdict.report.dump();
  }
}

TEST_F(GameplayBrowser, WithoutChromiumTheGameIsNotJudged) {
  auto config = browser_test_config(data_, std::chrono::milliseconds(0));
  config.chromium = site_.path() / "missing-chromium";
  BrowserProbes probes(config);
  GameplayVerifier verifier(probes);
  const auto page = site_.write("snake.html", snake::repaired_snake_page());
  const GameplayVerdict verdict = verifier.run_blocking(page, nullptr);
  EXPECT_TRUE(verdict.not_judged()) << verdict.detail;
  EXPECT_FALSE(verdict.passed());
  EXPECT_FALSE(gameplay_failure_text(verdict).has_value());
  EXPECT_TRUE(verdict.detail.starts_with("verifier_error: severity=hard")) << verdict.detail;
}

TEST_F(GameplayBrowser, ACancelEndsThePlayWithNoBrowserLeft) {
  const auto page = site_.write("snake.html", snake::repaired_snake_page());
  auto cancel = std::make_shared<CancelToken>();
  std::optional<GameplayVerdict> verdict;
  std::atomic<bool> finished{false};
  std::thread play([&] {
    verdict = verifier().run_blocking(page, cancel);
    finished = true;
  });
  const std::string marker = (data_.path() / "tmp").string();
  while (!finished && !sivo::testing::process_with_marker("--user-data-dir=" + marker))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool ended_early = finished;
  cancel->cancel();
  play.join();
  ASSERT_FALSE(ended_early) << verdict->detail;
  EXPECT_TRUE(verdict->not_judged()) << verdict->detail;
  EXPECT_FALSE(sivo::testing::process_with_marker(marker)) << "a probe process outlived the cancel";
}

// A page that loads three.js from a CDN gets the pinned copy installed with the node; any other
// outside script stays refused.
TEST_F(GameplayBrowser, TheThreeBuildOfACdnIsTheVendoredCopy) {
  MapEnv env;
  env.set("SIVO_DISABLE_PERSISTENT_VERIFIER", "1");
  Verifier verifier(browser_test_config(data_, std::chrono::milliseconds(200)), env);
  // Only a recognised CDN host's three is answered from the copy; the same path elsewhere, and
  // anything else on that host, is refused like every outside request.
  struct Case {
    const char* name;
    const char* src;
    Verdict::Outcome outcome;
  };
  const Case cases[] = {
      {"three's UMD build on a recognised CDN", "https://cdn.jsdelivr.net/npm/three@0.149.0/build/three.min.js",
       Verdict::Outcome::passed},
      {"the same path on another host", "https://cdn.example.invalid/npm/three@0.149.0/build/three.min.js",
       Verdict::Outcome::failed},
      {"another package on a recognised CDN", "https://cdn.jsdelivr.net/npm/left-pad.js", Verdict::Outcome::failed},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto page = site_.write(
        "three" + std::to_string(++n) + ".html",
        std::string("<!doctype html><html><body><p id=out>waiting</p><script src=\"") + c.src +
            "\"></script><script>document.getElementById('out').textContent = 'three revision ' + "
            "THREE.REVISION;</script></body></html>");
    const PageVerdict verdict = verifier.check_page_blocking({.path = page});
    EXPECT_EQ(verdict.outcome, c.outcome) << c.name << ": " << verdict.detail;
  }
}

// A model-written verify.mjs runs on our playwright-core with the system's Chromium: its exit
// decides, and a script that cannot run (an import nothing answers) is not judged.
TEST_F(GameplayBrowser, AModelWrittenVerifyScriptRunsOnTheInstalledPlaywright) {
  const auto page = site_.write("index.html", "<!doctype html><html><body><h1>Hi</h1></body></html>");
  const std::string script_head =
      "import { chromium } from 'playwright';\nimport { pathToFileURL } from 'node:url';\n"
      "const browser = await chromium.launch();\nconst page = await browser.newPage();\n"
      "await page.goto(pathToFileURL(process.argv[2]).href);\n"
      "const heading = await page.textContent('h1');\nawait browser.close();\n";
  const auto passes = site_.write("verify.mjs", script_head + "process.exit(heading === 'Hi' ? 0 : 1);\n");
  const ModelScriptVerdict ok = run_model_verify_script(probes(), passes, page, nullptr);
  EXPECT_EQ(ok.status, ModelScriptVerdict::Status::passed) << ok.text;

  const auto fails =
      site_.write("verify_fail.mjs",
                  "import { chromium, expect } from '@playwright/test';\n" +
                      script_head.substr(script_head.find('\n') + 1) +
                      "console.error('heading was ' + "
                      "heading);\nexpect(heading).toBe('Hi');\nprocess.exit(heading === 'Bye' ? 0 : 3);\n");
  const ModelScriptVerdict failed = run_model_verify_script(probes(), fails, page, nullptr);
  EXPECT_EQ(failed.status, ModelScriptVerdict::Status::failed) << failed.text;
  EXPECT_NE(failed.text.find("exited 3"), std::string::npos) << failed.text;
  EXPECT_NE(failed.text.find("heading was Hi"), std::string::npos) << failed.text;

  const auto cannot = site_.write("verify_missing.mjs", "import x from 'left-pad-nowhere';\nx();\n");
  const ModelScriptVerdict unjudged = run_model_verify_script(probes(), cannot, page, nullptr);
  EXPECT_EQ(unjudged.status, ModelScriptVerdict::Status::not_judged) << unjudged.text;
}

// The walk of a page like a user: a working button, a dead one, links to a missing and to a thin
// section and one whose target is not percent-encoded, and a way back to the top.
TEST_F(GameplayBrowser, TheWalkthroughJudgesEachVisibleControl) {
  const auto page =
      site_.write("index.html",
                  "<!doctype html><html><body><h1 id=top>Shop</h1><p id=count>0</p>"
                  "<button onclick=\"count.textContent = Number(count.textContent) + 1\">Add one</button>"
                  "<button>Buy now</button><button style=\"display:none\">Hidden</button>"
                  // A dialog shown as a block by its style sheet is hidden by the Escape after
                  // the first control, so the button inside it is never walked.
                  "<style>.modal{display:block}</style><div class=modal><button>Inside dialog</button></div>"
                  "<a href=\"#pricing\">Pricing</a><a href=\"#faq\">FAQ</a><section id=faq>Short.</section>"
                  // A target name that is not well-formed percent-encoding is looked up as written.
                  "<a href=\"#50%off\">Sale</a>"
                  "<div style=\"height:3000px\"></div><a href=\"#top\">Back to top</a></body></html>");
  const WalkthroughRun walk = run_agentic_walkthrough(probes(), page, nullptr);
  ASSERT_TRUE(walk.report) << walk.not_judged;
  std::map<std::string, std::string> verdicts;
  for (const auto& f : walk.report->findings) verdicts[f.control] = f.verdict + ": " + f.observed;
  EXPECT_EQ(verdicts["button Add one"], "works: activation produced a visible DOM/state/navigation change");
  EXPECT_EQ(verdicts["button Buy now"],
            "dead: activation produced no visible DOM, state, scroll, hash, or expansion change");
  EXPECT_EQ(verdicts["a Pricing"],
            "incomplete-target: href #pricing has no matching section or named target");
  EXPECT_EQ(verdicts["a FAQ"], "incomplete-target: href #faq target exists but has too little real content");
  EXPECT_EQ(verdicts["a Sale"], "incomplete-target: href #50%off has no matching section or named target");
  EXPECT_TRUE(verdicts["a Back to top"].starts_with("works: ")) << verdicts["a Back to top"];
  EXPECT_FALSE(verdicts.contains("button Hidden"));
  EXPECT_FALSE(verdicts.contains("button Inside dialog")) << verdicts["button Inside dialog"];
  ASSERT_TRUE(walk.report->screenshot_path);
  EXPECT_TRUE(walk.report->screenshot_path->starts_with((data_.path() / "tmp").string()));
}

}  // namespace
}  // namespace sivo::operator_::verify
