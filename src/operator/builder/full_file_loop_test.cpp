// The full-file page build over scripted checks that read the page on disk: an answer that cannot
// be the page is refused before anything is written, a compact game that fails the strict gate is
// repaired in place, a plain page ends on its own local test, and the loop ends on its pass limit,
// its wall time and a model call that fails the same way twice.
#include "operator/builder/full_file_loop.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "core/time.h"
#include "operator/builder/build_prompt_pieces.h"
#include "operator/builder/walkthrough_gates.h"
#include "operator/testing/runner_page.h"
#include "operator/testing/scripted_web_repair_ports.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using operator_::testing::runner_game_page;

// A complete page of exactly `bytes` bytes (a comment pads it).
std::string page_of(size_t bytes) {
  const std::string head = "<!doctype html><html><body><p>hi</p><!--";
  const std::string tail = "--></body></html>";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

class FullFileLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_.clock = &clock_;
    ports_.script.render = [this](fs::path, bool, bool) -> boost::asio::awaitable<CheckResult> {
      ++renders_;
      co_return CheckResult::pass();
    };
    ports_.script.gameplay = [this](fs::path p) -> boost::asio::awaitable<CheckResult> {
      ++gates_;
      if (sivo::testing::read_file(p).find("  step();") != std::string::npos) co_return CheckResult::pass();
      co_return CheckResult::fail("game_not_sustained_playable: canvas_blank: the loop never advances");
    };
    ports_.script.call_model = [this](json body) -> boost::asio::awaitable<Result<json>> {
      requests_.push_back(body);
      clock_.advance(per_call_);
      if (!errors_.empty()) {
        const std::string e = errors_.front();
        errors_.pop_front();
        co_return std::unexpected(Error{e});
      }
      // The repair session's region steps have their own answers.
      std::deque<std::string>& queue =
          body["messages"][0]["content"].get<std::string>().find("same-artifact RepairSession") != std::string::npos
              ? region_replies_
              : replies_;
      std::string reply = queue.empty() ? std::string("no answer") : queue.front();
      if (!queue.empty()) queue.pop_front();
      co_return json{{"message", {{"content", reply}}}};
    };
    ports_.script.emit = [this](json e) { events_.push_back(std::move(e)); };
  }

  PageBuildOutcome run(FullFileFlags flags, FullFileLimits limits = {}, LocalPageVerifier* local = nullptr) {
    return sivo::testing::run_awaitable(run_full_file_page_build(
        ports_, FullFileBuildRequest{.task = "make a runner game",
                                     .model = "m",
                                     .target = target(),
                                     .flags = flags,
                                     .limits = limits,
                                     .local_verifier = local}));
  }
  fs::path target() const { return dir_.path() / "site" / "index.html"; }
  std::string user_prompt(size_t i) const { return requests_.at(i)["messages"][1]["content"].get<std::string>(); }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.value("type", "") == "op_thinking") out.push_back(e.value("label", ""));
    return out;
  }
  bool said(std::string_view start) const {
    for (const auto& l : labels())
      if (l.starts_with(start)) return true;
    return false;
  }

  sivo::testing::TempDir dir_;
  ManualClock clock_;
  std::chrono::seconds per_call_{1};
  sivo::operator_::testing::ScriptedWebRepairPorts ports_;
  std::deque<std::string> replies_, region_replies_, errors_;
  std::vector<json> requests_, events_;
  int gates_ = 0, renders_ = 0;
};

TEST(FullFileCandidate, ARefusedAnswerNamesWhyAndAnAcceptableOneIsWritten) {
  const FullFileFlags game{.game = true};
  const FullFileFlags voxel{.three_d = true, .three_d_game = true, .game = true};
  const std::string big(15000, 'a');
  struct Case {
    const char* name;
    std::string candidate, current, feedback;
    FullFileFlags flags;
    std::optional<std::string> refusal_start;
  };
  const std::vector<Case> cases = {
      {"511 bytes", page_of(511), "", "", {}, "model returned too little content"},
      {"512 bytes", page_of(512), "", "", {}, std::nullopt},
      {"511 bytes and blanks", "  \n" + page_of(511) + "\n\n", "", "", {}, "model returned too little content"},
      {"tool-call text", page_of(600) + "<tool_call>", "", "", {}, "model returned tool-call text"},
      {"no closing html", page_of(600).substr(0, 580), "", "", {}, "HTML was truncated before closing"},
      {"cut off with feedback", page_of(600).substr(0, 580), "", "it threw", {},
       "HTML was truncated before closing </html> or </script>. Keep fixing the earlier verifier feedback "
       "too:\nit threw"},
      {"a small voxel game", page_of(7999), "", "", voxel, "model returned only 7999 bytes"},
      {"a voxel game of 8000", page_of(8000), "", "", voxel, std::nullopt},
      {"two thirds of a large game", page_of(10000), big, "", game, std::nullopt},
      {"under two thirds of a large game", page_of(9999), big, "", game,
       "model attempted to replace a substantial 15000 byte artifact with a much smaller 9999 byte file"},
      {"under two thirds of a large page", page_of(9999), big, "", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto refused = full_file_candidate_refusal(c.candidate, c.current, c.feedback, c.flags);
    if (!c.refusal_start) {
      EXPECT_FALSE(refused) << c.name << ": " << refused.value_or("");
    } else {
      ASSERT_TRUE(refused) << c.name;
      EXPECT_TRUE(refused->starts_with(*c.refusal_start)) << c.name << ": " << *refused;
    }
  }
}

TEST(FullFileCandidate, TheGameScoreCountsTheMarksOfAPlayablePage) {
  struct Case {
    std::string text;
    int64_t score;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"<canvas>", 100},
      {"<canvas requestAnimationFrame getContext", 260},
      {"addEventListener", 0},
      {"addEventListener('keydown'", 120},
      {"addEventListener(\"click\"", 120},
      {"addEventListener(click", 0},
      {std::string(1234, ' '), 12},
      {std::string(100000, ' '), 150},
  };
  for (const Case& c : cases) EXPECT_EQ(game_artifact_score(c.text), c.score) << c.text.substr(0, 40);
}

TEST(FullFileCandidate, TheStrictGateIsForGamesAndWorkingControlsWithoutALiveCanvas) {
  EXPECT_TRUE(full_file_uses_strict_gate(false, true, false));
  EXPECT_TRUE(full_file_uses_strict_gate(false, false, true));
  EXPECT_FALSE(full_file_uses_strict_gate(false, false, false));
  EXPECT_FALSE(full_file_uses_strict_gate(true, true, true));
  EXPECT_DOUBLE_EQ(full_file_temperature(1, true), 0.35);
  EXPECT_DOUBLE_EQ(full_file_temperature(2, true), 0.4);
  EXPECT_DOUBLE_EQ(full_file_temperature(2, false), 0.25);
}

TEST_F(FullFileLoopTest, ATooShortAnswerIsRefusedAndAFailingGameIsRepairedInPlace) {
  const std::string faulty = runner_game_page("  // advance here");
  replies_ = {page_of(511), faulty};
  region_replies_ = {"<<<<<<< SEARCH\n  // advance here\n=======\n  step();\n>>>>>>> REPLACE\n"};
  const PageBuildOutcome out = run({.game = true});
  ASSERT_EQ(out.status, "done") << out.summary;
  const std::string repaired = runner_game_page("  step();");
  EXPECT_EQ(out.summary, "Built index.html with fresh full-file authoring plus same-artifact RepairSession in 2 "
                         "complete write(s) (" +
                             std::to_string(repaired.size()) + " bytes).");
  EXPECT_EQ(sivo::testing::read_file(target()), repaired);
  EXPECT_EQ(out.touched_files, std::vector<std::string>{target().string()});
  ASSERT_EQ(requests_.size(), 3u);
  // Pass 1 in the compact form: the short system prompt and the game brief.
  EXPECT_EQ(requests_[0]["messages"][0]["content"],
            "Return ONLY the COMPLETE contents of index.html: <!doctype html> through closing </html>. No "
            "markdown fences, no commentary, no tool calls, no diffs, no placeholders, and no TODOs.");
  EXPECT_NE(user_prompt(0).find("genuinely PLAYABLE browser game"), std::string::npos);
  EXPECT_EQ(requests_[0]["options"]["temperature"], 0.35);
  EXPECT_EQ(requests_[0]["options"]["num_predict"], 32768);
  // Pass 2 is told why pass 1 was refused; the refused answer was never written.
  EXPECT_NE(user_prompt(1).find("The EXACT browser error / play-test failure is:\nmodel returned too little "
                                "content for a complete artifact"),
            std::string::npos)
      << user_prompt(1);
  EXPECT_EQ(requests_[1]["options"]["temperature"], 0.25);
  // The third call is the repair session's region step, not a new page.
  EXPECT_NE(requests_[2]["messages"][0]["content"].get<std::string>().find("same-artifact RepairSession"),
            std::string::npos);
  bool traced = false;
  for (const auto& e : events_)
    if (e.value("type", "") == "op_trace" && e.value("scope", "") == "repair_session") traced = true;
  EXPECT_TRUE(traced);
  EXPECT_TRUE(said("Strict game gate failed; entering same-artifact RepairSession"));
  // The failed gate, the session's gate and the confirming gate.
  EXPECT_EQ(gates_, 3);
  EXPECT_EQ(renders_, 3) << "a compact build renders only inside the strict gate";
}

// Two passes of a game that fail the gate, their repair sessions never answering a usable edit:
// a rewrite far below the best game so far is rolled back to it; one within 100 points is kept.
TEST_F(FullFileLoopTest, ARewriteThatRegressesTheGameIsRolledBackToTheBestOne) {
  const std::string best = runner_game_page("  // advance here");
  struct Case {
    std::string second;
    bool rolled_back;
  };
  // The best page scores 100 + 120 + 120 and one per 100 bytes; the plain page 6, the other
  // runner the same as the best.
  const int64_t best_score = game_artifact_score(best);
  const std::vector<Case> cases = {
      {page_of(600), true},
      {runner_game_page("  // advance later"), false},
  };
  for (const Case& c : cases) {
    requests_.clear();
    events_.clear();
    fs::remove_all(target().parent_path());
    replies_ = {best, c.second};
    const PageBuildOutcome out = run({.game = true}, {.max_passes = 2});
    EXPECT_EQ(out.status, "incomplete") << out.summary;
    EXPECT_EQ(sivo::testing::read_file(target()), c.rolled_back ? best : c.second)
        << "second page of " << c.second.size() << " bytes";
    EXPECT_EQ(said("Rewrite regressed the game (score " + std::to_string(game_artifact_score(c.second)) +
                   " vs best " + std::to_string(best_score) + ")"),
              c.rolled_back);
  }
}

TEST_F(FullFileLoopTest, ACancelledRunAsksForNothing) {
  ports_.cancel = std::make_shared<CancelToken>();
  ports_.cancel->cancel();
  const PageBuildOutcome out = run({.game = true});
  EXPECT_EQ(out.status, "cancelled");
  EXPECT_EQ(out.summary, "build cancelled by the user");
  EXPECT_TRUE(requests_.empty());
}

TEST_F(FullFileLoopTest, TheSameModelErrorTwiceEndsTheBuild) {
  errors_ = {"401 unauthorized", "401 unauthorized", "401 unauthorized"};
  const PageBuildOutcome out = run({.game = true});
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_EQ(out.summary, "FULL_FILE_BUILD_INCOMPLETE: the model call failed twice in a row: 401 unauthorized");
  EXPECT_EQ(requests_.size(), 2u);
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(FullFileLoopTest, DifferentModelErrorsGoOnAndThePassLimitEndsTheBuild) {
  errors_ = {"timed out", "connection reset"};
  replies_ = {page_of(300)};
  const PageBuildOutcome out = run({.game = true}, {.max_passes = 3});
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_TRUE(out.summary.starts_with("FULL_FILE_BUILD_INCOMPLETE: index.html did not pass verification after "
                                      "3 complete-file pass(es); last failure: model returned too little"))
      << out.summary;
  EXPECT_EQ(requests_.size(), 3u);
  EXPECT_NE(user_prompt(1).find("model call failed: timed out"), std::string::npos) << user_prompt(1);
  EXPECT_EQ(out.steps_total, 3u);
}

TEST_F(FullFileLoopTest, NoPassStartsAfterTheWallTime) {
  per_call_ = std::chrono::seconds(40);
  replies_ = {page_of(300), page_of(300), page_of(300)};
  const PageBuildOutcome out = run({.game = true}, {.max_passes = 50, .wall = std::chrono::seconds(60)});
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_TRUE(out.summary.starts_with("FULL_FILE_BUILD_INCOMPLETE: index.html did not pass verification within "
                                      "60 s (2 pass(es))"))
      << out.summary;
  EXPECT_EQ(requests_.size(), 2u);
}

// A page's own local test, scripted: the verdicts in order, and what each drive was given.
class ScriptedLocalVerifier final : public LocalPageVerifier {
 public:
  std::deque<kernel::AcceptanceVerdict> verdicts;
  std::vector<kernel::AcceptanceDrive> drives;
  boost::asio::awaitable<kernel::AcceptanceVerdict> drive(kernel::AcceptanceDrive d) override {
    drives.push_back(d);
    kernel::AcceptanceVerdict v = verdicts.empty() ? kernel::AcceptanceVerdict{} : verdicts.front();
    if (!verdicts.empty()) verdicts.pop_front();
    co_return v;
  }
};

TEST_F(FullFileLoopTest, APlainPageEndsOnItsLocalTestOfTheAcceptanceProperties) {
  using Outcome = kernel::AcceptanceVerdict::Outcome;
  fs::create_directories(target().parent_path());
  dir_.write("site/index.acceptance.json",
             R"({"task":"a page about cats","properties":[{"statement":"the heading names cats"}]})");
  ScriptedLocalVerifier local;
  local.verdicts = {{Outcome::failed, "P1 failed: no heading"}, {Outcome::passed, "P1 holds"}};
  replies_ = {page_of(600), page_of(700)};
  const PageBuildOutcome out = run({}, {}, &local);
  ASSERT_EQ(out.status, "done") << out.summary;
  EXPECT_EQ(out.summary, "Built index.html with fresh full-file authoring in 2 complete write(s) (701 bytes); "
                         "model-authored local verifier passed.");
  ASSERT_EQ(local.drives.size(), 2u);
  EXPECT_NE(local.drives[0].manifest.find("the heading names cats"), std::string::npos) << local.drives[0].manifest;
  EXPECT_EQ(local.drives[1].prior_failure, "model-authored local verifier failed: P1 failed: no heading");
  // The first failure goes to the next pass without a browser check.
  EXPECT_EQ(renders_, 0);
  EXPECT_NE(user_prompt(1).find("The previous complete file did not pass verification. Concrete "
                                "feedback:\nmodel-authored local verifier failed: P1 failed: no heading"),
            std::string::npos)
      << user_prompt(1);
}

// A manifest that is not a whole record gives the local test no properties; the object and the
// array form of a whole one give them all.
TEST_F(FullFileLoopTest, OnlyAWholeAcceptanceManifestGivesTheLocalTestItsProperties) {
  struct Case {
    const char* manifest;
    bool read;
  };
  const Case cases[] = {
      {R"({"task":"cats","properties":[{"statement":"names cats"},["shows a cat"]],"extra":1})", true},
      {R"(["cats",[{"statement":"names cats"},["shows a cat"]]])", true},
      {R"({"task":"cats","properties":[{"statement":"names cats"},{"claim":"shows a cat"}]})", false},
      {R"({"task":"cats","task":"dogs","properties":[{"statement":"names cats"}]})", false},
      {R"({"properties":[{"statement":"names cats"}]})", false},
      {R"(["cats",[{"statement":"names cats"}],"more"])", false},
      {R"({"task":7,"properties":[{"statement":"names cats"}]})", false},
  };
  fs::create_directories(target().parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    dir_.write("site/index.acceptance.json", c.manifest);
    ScriptedLocalVerifier local;
    local.verdicts = {{kernel::AcceptanceVerdict::Outcome::passed, "holds"}};
    replies_ = {page_of(600)};
    (void)run({}, {}, &local);
    ASSERT_EQ(local.drives.size(), 1u);
    const std::string& block = local.drives[0].manifest;
    if (c.read) {
      EXPECT_NE(block.find("names cats"), std::string::npos) << block;
      EXPECT_NE(block.find("shows a cat"), std::string::npos) << block;
    } else {
      EXPECT_TRUE(block.empty()) << block;
    }
  }
}

// The render check's deterministic rewrite that cannot be written ends the build with the
// system's reason.
TEST_F(FullFileLoopTest, ADeterministicRepairThatCannotBeWrittenEndsTheBuildWithTheReason) {
  ports_.script.render = [this](fs::path p, bool, bool) -> boost::asio::awaitable<CheckResult> {
    ++renders_;
    // The page's place turns into a folder, so nothing can be written over it.
    fs::remove(p);
    fs::create_directories(p);
    co_return CheckResult::fail("TypeError: Cannot read properties of null (reading 'getContext')");
  };
  // The script asks for the canvas before the canvas is in the page: the rewrite moves it after.
  std::string answer = page_of(600);
  answer.insert(answer.find("<p>"),
                "<script>const c = document.getElementById('c'); c.getContext('2d');</script><canvas id=\"c\"></canvas>");
  replies_ = {answer};
  const PageBuildOutcome out = run({});
  EXPECT_EQ(out.status, "failed");
  EXPECT_EQ(out.summary, "could not write deterministic repair candidate: Is a directory");
  EXPECT_TRUE(said("Trying deterministic pre-verifier repair: "));
  EXPECT_EQ(renders_, 1);
}

TEST_F(FullFileLoopTest, ALocalTestThatCannotRunLeavesThePageToTheRenderCheckAndTheExitGate) {
  ScriptedLocalVerifier local;  // every drive: not run
  // The answer imports an add-on without its folder; the page written has the folder, and a line
  // feed at its end.
  std::string answer = page_of(600);
  answer.insert(answer.find("<!--"), "<script type=\"module\">import 'three/addons/OrbitControls';</script>");
  const std::string written =
      "<!doctype html><html><body><p>hi</p><script type=\"module\">import "
      "'three/addons/controls/OrbitControls.js';</script>" +
      answer.substr(answer.find("<!--")) + "\n";
  replies_ = {answer};
  const PageBuildOutcome out = run({}, {}, &local);
  ASSERT_EQ(out.status, "done") << out.summary;
  EXPECT_EQ(sivo::testing::read_file(target()), written);
  EXPECT_EQ(out.summary, "Built index.html with fresh full-file authoring in 1 complete write(s) (" +
                             std::to_string(written.size()) + " bytes).");
  EXPECT_TRUE(said("Local verifier timed out; treating it as unavailable"));
  EXPECT_GE(renders_, 2) << "the render check, then the exit gate's render";
  EXPECT_TRUE(local.drives.at(0).manifest.empty()) << "no manifest beside the page";
}

}  // namespace
}  // namespace sivo::operator_::builder

namespace sivo::operator_::builder {
namespace {

// A page that is neither a game nor asks for working controls gets the long system prompt: its
// head, the extra-mile paragraph, and then the build's own prompt pieces in their order.
TEST_F(FullFileLoopTest, TheLongSystemPromptCarriesTheBuildsOwnPromptPieces) {
  const BuildPromptPieces pieces = compose_build_prompt_pieces({.three_d = true, .game = true});
  replies_ = {page_of(600)};
  const PageBuildOutcome out = sivo::testing::run_awaitable(run_full_file_page_build(
      ports_, FullFileBuildRequest{.task = "a page about cats",
                                   .model = "m",
                                   .target = target(),
                                   .flags = {.three_d = true},
                                   .three_d_rules = pieces.three_d_rules,
                                   .game_requirements = pieces.game_requirements,
                                   .behaviour_line = pieces.behaviour_line,
                                   .js_runtime_rules = pieces.js_runtime_rules}));
  ASSERT_FALSE(requests_.empty()) << out.summary;
  const std::string system = requests_[0]["messages"][0]["content"].get<std::string>();
  const std::string head =
      "You are authoring a brand-new self-contained HTML artifact. Return ONLY the COMPLETE contents of "
      "index.html: <!doctype html> through closing </html>. No markdown fences, no commentary, no tool calls, "
      "no diffs, no placeholders, no TODOs. The file must be production-complete in this single response.";
  ASSERT_FALSE(pieces.game_requirements.empty());
  EXPECT_EQ(system, head + std::string(extra_mile_block()) + pieces.three_d_rules + pieces.game_requirements +
                        pieces.behaviour_line + pieces.js_runtime_rules);
  EXPECT_TRUE(user_prompt(0).ends_with("\n\n3D authoring rule: " + std::string(text::trim(pieces.three_d_rules))))
      << user_prompt(0);
}

}  // namespace
}  // namespace sivo::operator_::builder
