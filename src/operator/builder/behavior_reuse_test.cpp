#include "operator/builder/behavior_reuse.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/model/operator_state.h"
#include "operator/testing/scripted_browser_checks.h"
#include "server/app_state.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A verifier that answers from a script of results and counts its runs.
using ScriptedVerifier = operator_::testing::ScriptedCheckAnswers;

TEST(BehaviorReuse, AnUnchangedPageIsVerifiedOncePerMode) {
  auto kept = std::make_shared<BehaviorVerdicts>();
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "game.html";
  std::ofstream(page) << "<canvas></canvas>";
  ScriptedVerifier verifier{.answers = {CheckResult::fail("score stays 0 after moving")}};
  BehaviorCheck check = verify_behavior_with_reuse(verifier.check(), 0ms, kept);
  auto cancel = std::make_shared<CancelToken>();

  EXPECT_TRUE(sivo::testing::run_awaitable(check(page, true, cancel)).failed());
  const CheckResult again = sivo::testing::run_awaitable(check(page, true, cancel));
  EXPECT_EQ(verifier.runs, 1u)
      << "the second verification of the same bytes in game mode is the kept verdict";
  EXPECT_EQ(again.detail, "score stays 0 after moving");

  sivo::testing::run_awaitable(check(page, false, cancel));
  EXPECT_EQ(verifier.runs, 2u) << "app mode does not reuse the game-mode verdict";

  std::ofstream(page) << "<canvas id=c></canvas>";
  sivo::testing::run_awaitable(check(page, true, cancel));
  EXPECT_EQ(verifier.runs, 3u) << "a changed page is verified again";

  sivo::testing::run_awaitable(check(dir.path() / "missing.html", true, cancel));
  sivo::testing::run_awaitable(check(dir.path() / "missing.html", true, cancel));
  EXPECT_EQ(verifier.runs, 5u) << "an unreadable page has no key";
}

TEST(BehaviorReuse, AVerifierThatCouldNotRunIsAskedAgainAndNeverKept) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "app.html";
  std::ofstream(page) << "<button>go</button>";
  auto cancel = std::make_shared<CancelToken>();

  struct Case {
    const char* name;
    std::vector<CheckResult> answers;
    size_t runs_first;  // runs of the first verification
    bool passed;
  };
  const std::vector<Case> cases = {
      {"recovers on the second try", {CheckResult::unjudged("no browser"), CheckResult::pass()}, 2, true},
      {"recovers on the third try",
       {CheckResult::unjudged("a"), CheckResult::unjudged("b"), CheckResult::pass()},
       3,
       true},
      {"unavailable three times", {CheckResult::unjudged("no browser")}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVerifier verifier{.answers = c.answers};
    BehaviorCheck check = verify_behavior_with_reuse(verifier.check(), 0ms, std::make_shared<BehaviorVerdicts>());
    const CheckResult first = sivo::testing::run_awaitable(check(page, false, cancel));
    EXPECT_EQ(verifier.runs, c.runs_first);
    EXPECT_EQ(first.passed(), c.passed);
    sivo::testing::run_awaitable(check(page, false, cancel));
    // A kept verdict answers without a run; one that could not be given is asked for again.
    EXPECT_EQ(verifier.runs, c.passed ? c.runs_first : c.runs_first + 3);
  }

  // A cancelled run is not asked again.
  ScriptedVerifier verifier{.answers = {CheckResult::unjudged("cancelled")}};
  BehaviorCheck check = verify_behavior_with_reuse(verifier.check(), 0ms, std::make_shared<BehaviorVerdicts>());
  cancel->cancel();
  EXPECT_EQ(sivo::testing::run_awaitable(check(page, false, cancel)).outcome,
            CheckResult::Outcome::not_judged);
  EXPECT_EQ(verifier.runs, 1u);
}

TEST(BehaviorReuse, TheRetryPauseIsASetting) {
  MapEnv env;
  EXPECT_EQ(behavior_retry_pause(env), 600ms);
  env.set("SIVO_BEHAVIOR_RETRY_PAUSE_MS", "5");
  EXPECT_EQ(behavior_retry_pause(env), 5ms);
  EXPECT_EQ(verify_behavior_with_reuse(nullptr, 0ms, std::make_shared<BehaviorVerdicts>()), nullptr);
}

TEST(BehaviorReuse, TheTableIsEmptiedPastItsBound) {
  auto kept = std::make_shared<BehaviorVerdicts>();
  sivo::testing::TempDir dir;
  ScriptedVerifier verifier{.answers = {CheckResult::pass()}};
  BehaviorCheck check = verify_behavior_with_reuse(verifier.check(), 0ms, kept);
  auto cancel = std::make_shared<CancelToken>();
  const fs::path first = dir.path() / "first.html";
  std::ofstream(first) << "first";
  sivo::testing::run_awaitable(check(first, true, cancel));
  for (size_t i = 0; i < kBehaviorVerdictsKept + 1; ++i) {
    const fs::path other = dir.path() / ("p" + std::to_string(i) + ".html");
    std::ofstream(other) << i;
    sivo::testing::run_awaitable(check(other, true, cancel));
  }
  const size_t before = verifier.runs;
  sivo::testing::run_awaitable(check(first, true, cancel));
  EXPECT_EQ(verifier.runs, before + 1) << "the table was emptied past 64 entries";
}

// The table belongs to its node: the checks a node builds for its runs share it, another node's
// checks (or a second node in the same process) keep their own.
TEST(BehaviorReuse, ANodesChecksShareItsTableAndAnotherNodeKeepsItsOwn) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "game.html";
  std::ofstream(page) << "<canvas></canvas>";
  auto cancel = std::make_shared<CancelToken>();
  server::AppState one{server::AppStateInit{}};
  server::AppState two{server::AppStateInit{}};
  ASSERT_EQ(node_behavior_verdicts(operator_state(one)), node_behavior_verdicts(operator_state(one)));
  ASSERT_NE(node_behavior_verdicts(operator_state(one)), node_behavior_verdicts(operator_state(two)));
  ASSERT_EQ(node_page_verdicts(operator_state(one)), node_page_verdicts(operator_state(one)));
  ASSERT_NE(node_page_verdicts(operator_state(one)), node_page_verdicts(operator_state(two)));

  ScriptedVerifier verifier{.answers = {CheckResult::pass()}};
  BehaviorCheck first_run =
      verify_behavior_with_reuse(verifier.check(), 0ms, node_behavior_verdicts(operator_state(one)));
  BehaviorCheck second_run =
      verify_behavior_with_reuse(verifier.check(), 0ms, node_behavior_verdicts(operator_state(one)));
  BehaviorCheck other_node =
      verify_behavior_with_reuse(verifier.check(), 0ms, node_behavior_verdicts(operator_state(two)));
  EXPECT_TRUE(sivo::testing::run_awaitable(first_run(page, true, cancel)).passed());
  EXPECT_TRUE(sivo::testing::run_awaitable(second_run(page, true, cancel)).passed());
  EXPECT_EQ(verifier.runs, 1u) << "a later run of the same node reuses the verdict";
  sivo::testing::run_awaitable(other_node(page, true, cancel));
  EXPECT_EQ(verifier.runs, 2u) << "another node verifies the page itself";
}

}  // namespace
}  // namespace sivo::operator_::builder
