#include "operator/build/behaviour_reuse.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_::build {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A verifier that answers from a script of results and counts its runs.
struct ScriptedVerifier {
  std::vector<CheckResult> answers;
  size_t runs = 0;
  BehaviourCheck check() {
    return [this](fs::path, bool, std::shared_ptr<CancelToken>) -> boost::asio::awaitable<CheckResult> {
      const CheckResult answer = answers[std::min(runs, answers.size() - 1)];
      ++runs;
      co_return answer;
    };
  }
};

TEST(BehaviourReuse, AnUnchangedPageIsVerifiedOncePerMode) {
  forget_behaviour_verdicts();
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "game.html";
  std::ofstream(page) << "<canvas></canvas>";
  ScriptedVerifier verifier{.answers = {CheckResult::fail("score stays 0 after moving")}};
  BehaviourCheck check = verify_behaviour_with_reuse(verifier.check(), 0ms);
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

TEST(BehaviourReuse, AVerifierThatCouldNotRunIsAskedAgainAndNeverKept) {
  forget_behaviour_verdicts();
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
    forget_behaviour_verdicts();
    ScriptedVerifier verifier{.answers = c.answers};
    BehaviourCheck check = verify_behaviour_with_reuse(verifier.check(), 0ms);
    const CheckResult first = sivo::testing::run_awaitable(check(page, false, cancel));
    EXPECT_EQ(verifier.runs, c.runs_first);
    EXPECT_EQ(first.passed(), c.passed);
    sivo::testing::run_awaitable(check(page, false, cancel));
    // A kept verdict answers without a run; one that could not be given is asked for again.
    EXPECT_EQ(verifier.runs, c.passed ? c.runs_first : c.runs_first + 3);
  }

  // A cancelled run is not asked again.
  forget_behaviour_verdicts();
  ScriptedVerifier verifier{.answers = {CheckResult::unjudged("cancelled")}};
  BehaviourCheck check = verify_behaviour_with_reuse(verifier.check(), 0ms);
  cancel->cancel();
  EXPECT_EQ(sivo::testing::run_awaitable(check(page, false, cancel)).outcome,
            CheckResult::Outcome::not_judged);
  EXPECT_EQ(verifier.runs, 1u);
}

TEST(BehaviourReuse, TheRetryPauseIsASetting) {
  MapEnv env;
  EXPECT_EQ(behaviour_retry_pause(env), 600ms);
  env.set("SIVO_BEHAVIOR_RETRY_PAUSE_MS", "5");
  EXPECT_EQ(behaviour_retry_pause(env), 5ms);
  EXPECT_EQ(verify_behaviour_with_reuse(nullptr, 0ms), nullptr);
}

TEST(BehaviourReuse, TheTableIsEmptiedPastItsBound) {
  forget_behaviour_verdicts();
  sivo::testing::TempDir dir;
  ScriptedVerifier verifier{.answers = {CheckResult::pass()}};
  BehaviourCheck check = verify_behaviour_with_reuse(verifier.check(), 0ms);
  auto cancel = std::make_shared<CancelToken>();
  const fs::path first = dir.path() / "first.html";
  std::ofstream(first) << "first";
  sivo::testing::run_awaitable(check(first, true, cancel));
  for (size_t i = 0; i < kBehaviourVerdictsKept + 1; ++i) {
    const fs::path other = dir.path() / ("p" + std::to_string(i) + ".html");
    std::ofstream(other) << i;
    sivo::testing::run_awaitable(check(other, true, cancel));
  }
  const size_t before = verifier.runs;
  sivo::testing::run_awaitable(check(first, true, cancel));
  EXPECT_EQ(verifier.runs, before + 1) << "the table was emptied past 64 entries";
}

}  // namespace
}  // namespace sivo::operator_::build
