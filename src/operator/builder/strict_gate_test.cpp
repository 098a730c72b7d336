// The strict clean gate over checks whose verdicts each case sets: it renders once, plays a game,
// runs the behaviour verifier, merges the judge's warnings and never writes the page.
#include "operator/builder/strict_gate.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/testing/scripted_web_repair_ports.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;

struct Verdicts {
  CheckResult render = CheckResult::pass();
  CheckResult gameplay = CheckResult::pass();
  std::optional<CheckResult> behavior = CheckResult{CheckResult::Outcome::passed, ""};
  std::vector<std::string> judged;
};

StrictGateOutcome gate(const Verdicts& v, bool is_game, int* plays = nullptr) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.write("p.html", "<!doctype html><html><body>x</body></html>\n");
  sivo::operator_::testing::ScriptedWebRepairPorts ports;
  ports.script.render = [&](fs::path, bool, bool) -> boost::asio::awaitable<CheckResult> { co_return v.render; };
  ports.script.gameplay = [&](fs::path) -> boost::asio::awaitable<CheckResult> {
    if (plays) ++*plays;
    co_return v.gameplay;
  };
  if (v.behavior)
    ports.script.behavior = [&](fs::path, bool) -> boost::asio::awaitable<CheckResult> { co_return *v.behavior; };
  ports.script.judge_visual_quality =
      [&](std::optional<fs::path>) -> boost::asio::awaitable<std::vector<std::string>> {
    co_return v.judged;
  };
  StrictGateOutcome out = sivo::testing::run_awaitable(run_strict_clean_gate(ports, page, false, is_game));
  EXPECT_EQ(sivo::testing::read_file(page), "<!doctype html><html><body>x</body></html>\n")
      << "the gate never writes";
  return out;
}

TEST(StrictGate, EachStepPassesFailsOrWarnsAsItsVerdictSays) {
  struct Case {
    const char* name;
    Verdicts v;
    bool is_game;
    bool passed;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a clean page", {}, false, true, "clean verify-only gate passed; interaction verified"},
      {"a failed render",
       {.render = CheckResult::fail("canvas renders blank")},
       false,
       false,
       "browser render verification did not pass: canvas renders blank"},
      {"a render that could not run",
       {.render = CheckResult::unjudged("no chromium")},
       false,
       false,
       "browser render verification did not pass: render could not be verified (no chromium)"},
      {"a game that plays", {}, true, true, "clean verify-only gate passed; gameplay liveness verified"},
      {"a liveness doubt",
       {.gameplay = CheckResult::fail("input_liveness_unverified: keys did nothing")},
       true,
       true,
       "clean verify-only gate passed; interaction verified; warnings: gameplay probe couldn't auto-certify "
       "sustained input-liveness (the build is playable): input_liveness_unverified: keys did nothing"},
      {"a blank canvas with an instant end",
       {.gameplay = CheckResult::fail("instant_terminal; canvas_blank")},
       true,
       false,
       "strict gameplay verification failed: instant_terminal; canvas_blank"},
      {"a behaviour failure",
       {.behavior = CheckResult::fail("controls_no_effect: severity=hard")},
       false,
       false,
       "behavior/play verification failed: controls_no_effect: severity=hard"},
      {"a behaviour verifier that could not run",
       {.behavior = CheckResult::unjudged("behavior verifier unavailable")},
       false,
       true,
       "clean verify-only gate passed; behavior verifier unavailable"},
      {"behaviour warnings merged with the judge's",
       {.behavior = [] {
          CheckResult passed = CheckResult::pass("black-box interaction verified");
          passed.warnings = {"slow_first_frame: severity=soft", "low contrast"};
          return passed;
        }(),
        .judged = {"low contrast"}},
       false,
       true,
       "clean verify-only gate passed; black-box interaction verified; warnings: low contrast | "
       "slow_first_frame: severity=soft"},
      {"judge warnings merged with play warnings",
       {.gameplay = CheckResult::fail("game_not_sustained_playable"),
        .judged = {"low contrast", "low contrast"}},
       true,
       true,
       "clean verify-only gate passed; interaction verified; warnings: gameplay probe couldn't auto-certify "
       "sustained input-liveness (the build is playable): game_not_sustained_playable | low contrast"},
  };
  for (const auto& c : cases) {
    const StrictGateOutcome out = gate(c.v, c.is_game);
    EXPECT_EQ(out.passed, c.passed) << c.name;
    EXPECT_EQ(out.text, c.text) << c.name;
  }
  int plays = 0;
  (void)gate({}, false, &plays);
  EXPECT_EQ(plays, 0) << "a page that is not a game is not played";
}

}  // namespace
}  // namespace sivo::operator_::builder
