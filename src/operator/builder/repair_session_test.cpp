// The same-artifact repair session over a strict gate whose checks read the page text: the region
// the failure points at is patched in place, a replacement that does not parse is never written,
// and a session that has no wider block to try gives up with its named message.
#include "operator/builder/repair_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "core/testing/run_awaitable.h"
#include "operator/builder/build_prompt_pieces.h"
#include "core/testing/temp_dir.h"
#include "operator/testing/runner_page.h"
#include "operator/testing/snake_pages.h"
#include "operator/testing/scripted_web_repair_ports.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using operator_::testing::runner_game_page;

class RepairSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_.script.render = [](fs::path, bool, bool) -> boost::asio::awaitable<CheckResult> {
      co_return CheckResult::pass();
    };
    ports_.script.gameplay = [this](fs::path p) -> boost::asio::awaitable<CheckResult> {
      ++gates_;
      if (sivo::testing::read_file(p).find("  step();") != std::string::npos) co_return CheckResult::pass();
      co_return CheckResult::fail("game_not_sustained_playable: canvas_blank: the loop never advances");
    };
    ports_.script.call_model = [this](json body) -> boost::asio::awaitable<Result<json>> {
      requests_.push_back(body);
      std::string reply = replies_.empty() ? std::string("no answer") : replies_.front();
      if (!replies_.empty()) replies_.pop_front();
      co_return json{{"message", {{"content", reply}}}};
    };
    ports_.script.emit = [this](json e) { events_.push_back(std::move(e)); };
  }
  RepairSessionOutcome run(const std::string& page) {
    const fs::path path = dir_.write("game.html", page);
    return sivo::testing::run_awaitable(run_repair_session(
        ports_, RepairSessionRequest{
                    .model = "m",
                    .task = "make a runner game",
                    .path = path,
                    .base_text = page,
                    .observation = "game_not_sustained_playable: canvas_blank: the loop never advances",
                    .game = true,
                    .changed_files = &changed_}));
  }
  std::vector<json> traces() const {
    std::vector<json> out;
    for (const auto& e : events_)
      if (e.value("type", "") == "op_trace") out.push_back(e);
    return out;
  }

  sivo::testing::TempDir dir_;
  sivo::operator_::testing::ScriptedWebRepairPorts ports_;
  std::deque<std::string> replies_;
  std::vector<json> requests_, events_;
  std::vector<std::string> changed_;
  int gates_ = 0;
};

TEST_F(RepairSessionTest, TheFailingRegionIsPatchedInPlaceUntilTheStrictGatePasses) {
  const std::string page = runner_game_page("  // advance here");
  replies_ = {"<<<<<<< SEARCH\n  // advance here\n=======\n  step();\n>>>>>>> REPLACE\n"};
  const RepairSessionOutcome out = run(page);
  ASSERT_EQ(out.kind, RepairSessionOutcome::Kind::passed) << out.text;
  EXPECT_EQ(out.text, runner_game_page("  step();"));
  EXPECT_EQ(sivo::testing::read_file(dir_.path() / "game.html"), out.text);
  EXPECT_EQ(changed_, std::vector<std::string>{(dir_.path() / "game.html").string()});
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0]["options"]["temperature"], 0.18);
  EXPECT_EQ(requests_[0]["options"]["num_predict"], 1200);
  EXPECT_NE(requests_[0]["messages"][1]["content"].get<std::string>().find(
                "RepairSession action: same selected region\nSelected editable region: gameplay-loop-timing"),
            std::string::npos)
      << requests_[0]["messages"][1]["content"];
  // The failure's class tells the model what must become true (the numbered gameplay hints) and
  // how such a failure is fixed (no directive matches a stalled loop, so the default one).
  const std::string observation = "game_not_sustained_playable: canvas_blank: the loop never advances";
  const std::string user = requests_[0]["messages"][1]["content"].get<std::string>();
  EXPECT_NE(user.find("Latest observation from the strict verify-only gate or syntax guard:\n" +
                      clip_verifier_feedback(observation) + "\n"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find("Expected transition(s) that must become true:\n" + gameplay_failure_hints(observation) +
                      "\n\nDeterministic repair directive for this failure class:\n" +
                      runtime_failure_directives(observation) + "\n\nRead-only referenced symbol"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find("true:\n1. real-time/action games must not advance gameplay one grid/cell per "
                      "requestAnimationFrame;"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find("failure class:\nNo extra deterministic repair directive matched this failure;"),
            std::string::npos)
      << user;
  const auto t = traces();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["action"], "patch_same_region");
  EXPECT_EQ(t[0]["attempts_same_region"], 1);
  EXPECT_EQ(t[0]["attempts_widened_region"], 0);
}

TEST_F(RepairSessionTest, ABrokenReplacementIsNeverWrittenAndTheSessionEndsWhenItCannotWiden) {
  const std::string page = runner_game_page("  // advance here");
  const std::string broken = "<<<<<<< SEARCH\n  // advance here\n=======\n  step(;\n>>>>>>> REPLACE\n";
  replies_ = {broken, "not an edit", "not an edit"};
  const RepairSessionOutcome out = run(page);
  ASSERT_EQ(out.kind, RepairSessionOutcome::Kind::exhausted) << out.text;
  // The loop's region is its whole top-level function already: there is nothing wider to try.
  EXPECT_TRUE(
      out.text.starts_with("REPAIR_SESSION_EXHAUSTED_RARE_FULL_FILE_RESET: same-region retries exhausted; "
                           "gameplay-loop-timing lines "))
      << out.text;
  EXPECT_NE(
      out.text.find(" is already the smallest enclosing function/block. Bounded same-artifact repair used 3 "
                    "same-region attempt(s) and 0 widened-region attempt(s)"),
      std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("- canvas id(s): game\n"), std::string::npos) << out.text;
  EXPECT_EQ(sivo::testing::read_file(dir_.path() / "game.html"), page)
      << "nothing that does not parse is written";
  EXPECT_EQ(gates_, 0);
  ASSERT_EQ(requests_.size(), 3u);
  EXPECT_NE(requests_[1]["messages"][1]["content"].get<std::string>().find(
                "rejected before write because inline HTML/JavaScript syntax is invalid: SyntaxError"),
            std::string::npos);
  EXPECT_NE(requests_[1]["messages"][1]["content"].get<std::string>().find(
                "Previous replacement text from the immediately previous attempt"),
            std::string::npos);
  EXPECT_NE(requests_[2]["messages"][1]["content"].get<std::string>().find(
                "The previous selected-region repair could not be applied: could not parse"),
            std::string::npos);
  EXPECT_EQ(traces().size(), 3u);
}

TEST_F(RepairSessionTest, ATruncatedOrTinyBaseAllowsAFullRewriteAtOnce) {
  const RepairSessionOutcome out = run("<!doctype html><html><body><script>let a = 1;");
  ASSERT_EQ(out.kind, RepairSessionOutcome::Kind::exhausted);
  EXPECT_TRUE(
      out.text.starts_with("REPAIR_SESSION_EXHAUSTED_RARE_FULL_FILE_RESET: same-artifact repair base is "
                           "structurally incomplete"))
      << out.text;
  EXPECT_TRUE(requests_.empty());
}

// A page whose hooks the failure selector cannot bound (its actions are assigned before its state
// hook), so it offers the 90 lines around them: a thrown error whose line the observation names
// is patched in the declaration around that line; without the line the session gives up at once.
TEST_F(RepairSessionTest, AThrownErrorIsPatchedAtItsLineWhenTheSelectedRegionIsTooWide) {
  const std::string good = "if (state.running && t - lastStep >= 160) { lastStep = t; step(); }";
  const std::string bad = "if (state.running && t - lastStep >= 160) { lastStep = t; stepp(); }";
  std::string page = operator_::testing::repaired_snake_page();
  const size_t at = page.find(good);
  page.replace(at, good.size(), bad);
  const size_t line = 1 + static_cast<size_t>(std::count(page.begin(), page.begin() + at, '\n'));
  ports_.script.gameplay = [](fs::path) -> boost::asio::awaitable<CheckResult> { co_return CheckResult::pass(); };
  ports_.script.render = [](fs::path p, bool, bool) -> boost::asio::awaitable<CheckResult> {
    if (sivo::testing::read_file(p).find("stepp(") == std::string::npos) co_return CheckResult::pass();
    co_return CheckResult::fail("JS errors on load: pageerror: stepp is not defined");
  };
  struct Case {
    std::string observation;
    bool patched;
  };
  const std::vector<Case> cases = {
      {"browser render verification did not pass: runtime_js_error: pageerror: stepp is not defined at line " +
           std::to_string(line) + ":61 (http://127.0.0.1:4000/snake.html) stack: ReferenceError: stepp is not "
           "defined |     at gameLoop (http://127.0.0.1:4000/snake.html:" + std::to_string(line) + ":61)",
       true},
      {"browser render verification did not pass: runtime_js_error: pageerror: stepp is not defined "
       "(http://127.0.0.1:4000/snake.html) stack: ReferenceError: stepp is not defined |     at gameLoop "
       "(http://127.0.0.1:4000/snake.html)",
       false},
  };
  for (const Case& c : cases) {
    events_.clear();
    requests_.clear();
    replies_ = {"<<<<<<< SEARCH\n  " + bad + "\n=======\n  " + good + "\n>>>>>>> REPLACE\n"};
    const fs::path path = dir_.write("snake.html", page);
    const RepairSessionOutcome out = sivo::testing::run_awaitable(run_repair_session(
        ports_, RepairSessionRequest{.model = "m",
                                     .task = "make a snake game",
                                     .path = path,
                                     .base_text = page,
                                     .observation = c.observation,
                                     .game = true}));
    if (!c.patched) {
      EXPECT_EQ(out.kind, RepairSessionOutcome::Kind::exhausted) << c.observation;
      EXPECT_NE(out.text.find("above the 50-line cap"), std::string::npos) << out.text;
      EXPECT_TRUE(requests_.empty());
      continue;
    }
    ASSERT_EQ(out.kind, RepairSessionOutcome::Kind::passed) << out.text;
    EXPECT_EQ(out.text, operator_::testing::repaired_snake_page());
    const auto t = traces();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]["region_label"], "script-error");
    EXPECT_LE(t[0]["line_start"].get<size_t>(), line);
    EXPECT_GE(t[0]["line_end"].get<size_t>(), line);
    EXPECT_LT(t[0]["line_end"].get<size_t>() - t[0]["line_start"].get<size_t>(), 10u) << "the loop function";
  }
}

TEST(RepairSessionTexts, RegionTokensAndAntiRegressionNotes) {
  EXPECT_EQ(region_reply_tokens(300), 1200);
  EXPECT_EQ(region_reply_tokens(6000), 2000);
  EXPECT_EQ(region_reply_tokens(30000), 8000);
  const std::string notes = build_anti_regression_notes(
      "<canvas id=\"game\"></canvas><canvas id='hud'></canvas><canvas></canvas>\nconst  spaced = 1;\nlet "
      "$cash = 2;\n"
      "document.addEventListener('keydown', go);\n",
      "the score never rises");
  EXPECT_TRUE(notes.starts_with("ANTI-REGRESSION NOTES FOR RARE FULL-FILE RESET:\n- canvas id(s): game, hud\n"))
      << notes;
  EXPECT_NE(notes.find("- declared globals/functions: $cash\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("- active loop line: no requestAnimationFrame line detected\n"), std::string::npos);
  EXPECT_NE(notes.find("- input handlers: document.addEventListener('keydown', go);\n"), std::string::npos);
  EXPECT_TRUE(notes.ends_with("- last failure signature: the score never rises")) << notes;
}

}  // namespace
}  // namespace sivo::operator_::builder
