#include "operator/builder/play_reuse.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/testing/scripted_browser_checks.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;

// A gameplay check that answers from a script of results and counts its runs.
using ScriptedGameplay = operator_::testing::ScriptedCheckAnswers;

using GameplayCheck =
    std::function<boost::asio::awaitable<CheckResult>(fs::path, std::shared_ptr<CancelToken>)>;

// The player of the test's own play and latest record (none: the player keeps no record).
struct ScriptPlayer final : GameplayPlayer {
  GameplayCheck on_play;
  std::function<std::optional<nlohmann::json>(fs::path)> on_latest;
  boost::asio::awaitable<CheckResult> play(fs::path page, std::shared_ptr<CancelToken> cancel) override {
    return on_play(std::move(page), std::move(cancel));
  }
  std::optional<nlohmann::json> latest_record(fs::path page) override {
    return on_latest ? on_latest(std::move(page)) : std::nullopt;
  }
};

ReusedGameplay reused_play(GameplayCheck play,
                           std::function<std::optional<nlohmann::json>(fs::path)> latest = {}) {
  auto player = std::make_shared<ScriptPlayer>();
  player->on_play = std::move(play);
  player->on_latest = std::move(latest);
  return ReusedGameplay(player);
}

// The reused check as the tests call it.
GameplayCheck check_of(ReusedGameplay reused) {
  return [reused](fs::path page, std::shared_ptr<CancelToken> cancel) { return reused.check(page, cancel); };
}

struct ScriptProber final : BehaviorProber {
  std::function<boost::asio::awaitable<verify::BehaviorProbeOutcome>(fs::path, std::shared_ptr<CancelToken>)>
      on_probe;
  boost::asio::awaitable<verify::BehaviorProbeOutcome> probe(fs::path page,
                                                             std::shared_ptr<CancelToken> cancel) override {
    return on_probe(std::move(page), std::move(cancel));
  }
};

template <class Probe>
ReusedBehaviorProbe reused_probe(Probe probe) {
  auto prober = std::make_shared<ScriptProber>();
  prober->on_probe = std::move(probe);
  return ReusedBehaviorProbe(prober);
}

struct ScriptRenderer final : PageRenderer {
  std::function<boost::asio::awaitable<run_gates::PageCheckVerdict>(fs::path, bool)> on_render;
  boost::asio::awaitable<run_gates::PageCheckVerdict> render(fs::path page, bool expects_canvas) override {
    return on_render(std::move(page), expects_canvas);
  }
};

template <class Render>
ReusedRender reused_render(Render render) {
  auto renderer = std::make_shared<ScriptRenderer>();
  renderer->on_render = std::move(render);
  return ReusedRender(renderer);
}

TEST(PlayReuse, AnUnchangedGameIsPlayedOnceAndAChangedOneAgain) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  std::ofstream(page) << "<canvas id=a></canvas>";
  ScriptedGameplay played{.answers = {CheckResult::fail("instant_terminal"), CheckResult::pass(),
                                      CheckResult::fail("canvas_blank")}};
  GameplayCheck check = check_of(reused_play(played.check()));
  auto cancel = std::make_shared<CancelToken>();

  EXPECT_EQ(sivo::testing::run_awaitable(check(page, cancel)).detail, "instant_terminal");
  const CheckResult again = sivo::testing::run_awaitable(check(page, cancel));
  EXPECT_EQ(played.runs, 1u) << "the same bytes are not played twice";
  EXPECT_TRUE(again.failed());
  EXPECT_EQ(again.detail, "instant_terminal");

  std::ofstream(page) << "<canvas id=b></canvas>";
  EXPECT_TRUE(sivo::testing::run_awaitable(check(page, cancel)).passed());
  EXPECT_EQ(played.runs, 2u) << "a changed page is played again";

  // Back to the first bytes: their verdict is still kept.
  std::ofstream(page) << "<canvas id=a></canvas>";
  EXPECT_EQ(sivo::testing::run_awaitable(check(page, cancel)).detail, "instant_terminal");
  EXPECT_EQ(played.runs, 2u);

  // Another page of the same bytes has a verdict of its own.
  const fs::path other = dir.path() / "other.html";
  std::ofstream(other) << "<canvas id=a></canvas>";
  EXPECT_EQ(sivo::testing::run_awaitable(check(other, cancel)).detail, "canvas_blank");
  EXPECT_EQ(played.runs, 3u);

  // A page that cannot be read has no key and is played every time.
  sivo::testing::run_awaitable(check(dir.path() / "missing.html", cancel));
  sivo::testing::run_awaitable(check(dir.path() / "missing.html", cancel));
  EXPECT_EQ(played.runs, 5u);
}

// The record read for a page is the one of the verdict its bytes got, not the verifier's latest
// record of another version of it.
TEST(PlayReuse, ThePagesRecordIsTheOneOfTheVerdictItsBytesGot) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  std::ofstream(page) << "<canvas id=a></canvas>";
  ScriptedGameplay played{.answers = {CheckResult::fail("instant_terminal"), CheckResult::pass()}};
  nlohmann::json latest;  // what the verifier last recorded for the page
  ReusedGameplay reused = reused_play(
      [&](fs::path p, std::shared_ptr<CancelToken> c) -> boost::asio::awaitable<CheckResult> {
        GameplayCheck inner = played.check();
        const CheckResult verdict = co_await inner(p, c);
        latest = {{"run", played.runs}, {"passed", verdict.passed()}};
        co_return verdict;
      },
      [&](fs::path) -> std::optional<nlohmann::json> {
        if (latest.is_null()) return std::nullopt;
        return latest;
      });
  auto cancel = std::make_shared<CancelToken>();
  EXPECT_FALSE(reused.record(page)) << "nothing was played yet";
  sivo::testing::run_awaitable(reused.check(page, cancel));
  std::ofstream(page) << "<canvas id=b></canvas>";
  sivo::testing::run_awaitable(reused.check(page, cancel));
  EXPECT_EQ(reused.record(page), (nlohmann::json{{"run", 2}, {"passed", true}}));

  std::ofstream(page) << "<canvas id=a></canvas>";
  EXPECT_TRUE(sivo::testing::run_awaitable(reused.check(page, cancel)).failed());
  EXPECT_EQ(played.runs, 2u);
  EXPECT_EQ(reused.record(page), (nlohmann::json{{"run", 1}, {"passed", false}}))
      << "the reused verdict brings its own record";

  // Bytes that were never played read the verifier's latest record.
  std::ofstream(page) << "<canvas id=c></canvas>";
  EXPECT_EQ(reused.record(page), latest);
}

TEST(PlayReuse, AGameplayCheckThatCouldNotJudgeIsNeverKept) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  std::ofstream(page) << "<canvas></canvas>";
  ScriptedGameplay played{.answers = {CheckResult::unjudged("no browser"), CheckResult::pass()}};
  GameplayCheck check = check_of(reused_play(played.check()));
  auto cancel = std::make_shared<CancelToken>();
  EXPECT_EQ(sivo::testing::run_awaitable(check(page, cancel)).outcome, CheckResult::Outcome::not_judged);
  EXPECT_TRUE(sivo::testing::run_awaitable(check(page, cancel)).passed());
  sivo::testing::run_awaitable(check(page, cancel));
  EXPECT_EQ(played.runs, 2u) << "asked again after it could not judge, kept once it passed";
  EXPECT_FALSE(ReusedGameplay(nullptr));
}

TEST(PlayReuse, AVerdictOfAPageChangedWhileItWasPlayedIsNotKept) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  std::ofstream(page) << "<canvas></canvas>";
  size_t runs = 0;
  GameplayCheck check = check_of(
      reused_play([&](fs::path played, std::shared_ptr<CancelToken>) -> boost::asio::awaitable<CheckResult> {
        // A repair writes the page while the first check plays it.
        if (++runs == 1) std::ofstream(played) << "<canvas id=repaired></canvas>";
        co_return CheckResult::pass();
      }));
  auto cancel = std::make_shared<CancelToken>();
  sivo::testing::run_awaitable(check(page, cancel));
  // The first bytes again: the verdict that was given while they changed is not theirs.
  std::ofstream(page) << "<canvas></canvas>";
  sivo::testing::run_awaitable(check(page, cancel));
  EXPECT_EQ(runs, 2u) << "a verdict of bytes no longer on disk is not kept";
}

TEST(PlayReuse, TheTableIsEmptiedPastItsBound) {
  sivo::testing::TempDir dir;
  ScriptedGameplay played{.answers = {CheckResult::pass()}};
  GameplayCheck check = check_of(reused_play(played.check()));
  auto cancel = std::make_shared<CancelToken>();
  const fs::path first = dir.path() / "first.html";
  std::ofstream(first) << "first";
  sivo::testing::run_awaitable(check(first, cancel));
  for (size_t i = 0; i < kPlayVerdictsKept; ++i) {
    const fs::path other = dir.path() / ("p" + std::to_string(i) + ".html");
    std::ofstream(other) << i;
    sivo::testing::run_awaitable(check(other, cancel));
  }
  const size_t before = played.runs;
  sivo::testing::run_awaitable(check(first, cancel));
  EXPECT_EQ(played.runs, before + 1) << "the table was emptied past its bound";
}

TEST(PlayReuse, AnUnchangedPageIsProbedOnceAndAProbeThatCouldNotJudgeIsAskedAgain) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  std::ofstream(page) << "<input><button>Add</button>";
  struct Case {
    const char* name;
    std::vector<verify::BehaviorProbeOutcome> answers;
    std::optional<std::string> first;  // the first probe's answer
    size_t runs_after_two;
  };
  const std::vector<Case> cases = {
      {"a failure is kept",
       {{.reason = "ADD wiring: nothing added", .judged = true}},
       "ADD wiring: nothing added",
       1},
      {"a pass is kept", {{.reason = std::nullopt, .judged = true}}, std::nullopt, 1},
      {"a probe that could not judge is asked again",
       {{.reason = std::nullopt, .judged = false}, {.reason = "CLOCK NOT TICKING", .judged = true}},
       std::nullopt,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t runs = 0;
    ReusedBehaviorProbe probe = reused_probe(
        [&](fs::path, std::shared_ptr<CancelToken>) -> boost::asio::awaitable<verify::BehaviorProbeOutcome> {
          const verify::BehaviorProbeOutcome answer = c.answers[std::min(runs, c.answers.size() - 1)];
          ++runs;
          co_return answer;
        });
    auto cancel = std::make_shared<CancelToken>();
    EXPECT_EQ(sivo::testing::run_awaitable(probe.check(page, cancel)), c.first);
    const std::optional<std::string> second = sivo::testing::run_awaitable(probe.check(page, cancel));
    EXPECT_EQ(runs, c.runs_after_two);
    EXPECT_EQ(second, c.answers.back().reason);
    sivo::testing::run_awaitable(probe.check(page, cancel));
    EXPECT_EQ(runs, c.runs_after_two) << "the kept verdict answers once the probe judged";
  }
  std::ofstream(page) << "<input><button>Add one</button>";
  size_t runs = 0;
  ReusedBehaviorProbe probe = reused_probe(
      [&](fs::path, std::shared_ptr<CancelToken>) -> boost::asio::awaitable<verify::BehaviorProbeOutcome> {
        ++runs;
        co_return verify::BehaviorProbeOutcome{.judged = true};
      });
  auto cancel = std::make_shared<CancelToken>();
  sivo::testing::run_awaitable(probe.check(page, cancel));
  std::ofstream(page) << "<input><button>Add two</button>";
  sivo::testing::run_awaitable(probe.check(page, cancel));
  EXPECT_EQ(runs, 2u) << "a changed page is probed again";
  EXPECT_FALSE(ReusedBehaviorProbe(nullptr));
}

// The render floor of an unchanged page is rendered once per canvas expectation; a render that
// could not run is asked again.
TEST(PlayReuse, AnUnchangedPageIsRenderedOncePerCanvasExpectation) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  std::ofstream(page) << "<h1>List</h1>";
  std::vector<run_gates::PageCheckVerdict> answers(3);
  answers[0].outcome = run_gates::PageCheckVerdict::Outcome::not_run;
  answers[0].reason = "no browser";
  answers[1].outcome = run_gates::PageCheckVerdict::Outcome::failed;
  answers[1].errors = {"Uncaught TypeError: list is null"};
  answers[2].outcome = run_gates::PageCheckVerdict::Outcome::passed;
  size_t runs = 0;
  ReusedRender render =
      reused_render([&](fs::path, bool) -> boost::asio::awaitable<run_gates::PageCheckVerdict> {
        const run_gates::PageCheckVerdict answer = answers[std::min(runs, answers.size() - 1)];
        ++runs;
        co_return answer;
      });
  using Outcome = run_gates::PageCheckVerdict::Outcome;
  EXPECT_EQ(sivo::testing::run_awaitable(render.render(page, false)).outcome, Outcome::not_run);
  EXPECT_EQ(sivo::testing::run_awaitable(render.render(page, false)).outcome, Outcome::failed);
  const run_gates::PageCheckVerdict again = sivo::testing::run_awaitable(render.render(page, false));
  EXPECT_EQ(runs, 2u) << "asked again after it could not run, kept once it judged";
  EXPECT_EQ(again.errors, answers[1].errors);
  EXPECT_EQ(sivo::testing::run_awaitable(render.render(page, true)).outcome, Outcome::passed);
  EXPECT_EQ(runs, 3u) << "a canvas expectation is a check of its own";
  std::ofstream(page) << "<h1>List</h1><ul></ul>";
  sivo::testing::run_awaitable(render.render(page, false));
  EXPECT_EQ(runs, 4u) << "a changed page is rendered again";
  EXPECT_FALSE(ReusedRender(nullptr));
}

}  // namespace
}  // namespace sivo::operator_::builder
