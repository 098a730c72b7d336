// Best-of-N attempts: the best checked attempt kept beside the artifact, a stale copy of an
// earlier run removed at set-up, the artifact put back at a fresh attempt, and the kernel run
// whose page keeps failing the same way climbing the ladder, starting fresh attempts and shipping
// its best attempt "partial" with the failure named.
#include "operator/kernel/best_of_n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "operator/kernel/agent_kernel.h"
#include "operator/testing/kernel_run_kit.h"
#include "operator/testing/put_file.h"
#include "operator/testing/scripted_kernel_ports.h"
#include "operator/testing/scripted_model_turns.h"
#include "operator/testing/scripted_run_records.h"

namespace sivo::operator_::kernel {
namespace best_of_n_tests {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;
using nlohmann::json;
namespace asio = boost::asio;

std::string slurp(const fs::path& p) { return read_whole_file(p).value_or(""); }

TEST(BestOfN, AStaleCopyIsRemovedAtSetUpAndThePreRunStateTaken) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  put_file(page, "<p>before</p>");
  put_file(best_copy_path(page), "<p>an earlier run's best</p>");
  const BestOfN attempts = start_best_of_n(3, page);
  EXPECT_FALSE(fs::exists(best_copy_path(page)));
  EXPECT_TRUE(attempts.existed_at_start);
  EXPECT_EQ(attempts.baseline, "<p>before</p>");
  EXPECT_EQ(best_copy_path(page).filename(), "index.html.sivo_best");
  EXPECT_EQ(start_best_of_n(0, page).best_of_n, 1u);
}

TEST(BestOfN, TheAttemptWithFewestFailuresIsKeptAndATieKeepsTheOlder) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  BestOfN attempts = start_best_of_n(3, page);
  EXPECT_TRUE(keep_if_best(attempts, {.content = "three", .failures = 3, .failure = "f3"}));
  EXPECT_TRUE(keep_if_best(attempts, {.content = "one", .failures = 1, .failure = "f1"}));
  EXPECT_FALSE(keep_if_best(attempts, {.content = "one again", .failures = 1, .failure = "f1b"}));
  EXPECT_FALSE(keep_if_best(attempts, {.content = "two", .failures = 2, .failure = "f2"}));
  EXPECT_EQ(slurp(best_copy_path(page)), "one");
  put_file(page, "the last, worse attempt");
  const std::string failure = restore_best_attempt(attempts, 9, "f2");
  EXPECT_EQ(failure, "f1") << "the failure named is that of what ships";
  EXPECT_EQ(slurp(page), "one") << "the best attempt is what ships";
  EXPECT_EQ(best_attempt_closing(9, failure, false, "behaviour check: did not reach a verified pass"),
            "behaviour: did not pass - f1\nshipped: the best state reached\nsteps: 9");
  EXPECT_FALSE(fs::exists(best_copy_path(page)));
}

// A rise of the run's verification level writes the copy beside the page without changing which
// attempt is the best: the attempts still ship the one whose checks named the fewest problems.
TEST(BestOfN, AnImprovementWritesTheCopyAndTheBestAttemptStillShips) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  BestOfN attempts = start_best_of_n(3, page);
  EXPECT_TRUE(
      keep_if_best(attempts, {.content = "one fault", .failures = 1, .failure = "the score is stuck"}));
  keep_improved_copy(attempts, "renders at last");
  EXPECT_EQ(slurp(best_copy_path(page)), "renders at last");
  EXPECT_FALSE(keep_if_best(attempts, {.content = "two faults", .failures = 2, .failure = "x"}));
  put_file(page, "broken again");
  EXPECT_EQ(restore_best_attempt(attempts, 4, "boom"), "the score is stuck");
  EXPECT_EQ(slurp(page), "one fault");
}

TEST(BestOfN, TheClosingAfterTheLastAttemptSaysWhatThePlayTestAtTheShipGateSaw) {
  EXPECT_EQ(
      best_attempt_closing(
          14, "the snake never moves", false,
          "play-test: did not pass - the snake did not move when the arrow keys were pressed"),
      "behaviour: did not pass - the snake never moves\nplay-test: did not pass - the snake did not move "
      "when the arrow keys were pressed\nshipped: the best state reached\nsteps: 14");
  EXPECT_EQ(best_attempt_closing(14, "the snake never moves", true, std::nullopt),
            "behaviour: passed - the play-test at the ship gate saw the game play\nshipped: the best state "
            "reached\nsteps: 14");
  sivo::testing::TempDir dir;
  BestOfN none = start_best_of_n(1, dir.path() / "never.html");
  EXPECT_EQ(restore_best_attempt(none, 3, ""), "behaviour check: did not reach a verified pass");
  EXPECT_FALSE(fs::exists(dir.path() / "never.html")) << "nothing kept, nothing written";
}

TEST(BestOfN, AFreshAttemptPutsTheArtifactBack) {
  sivo::testing::TempDir dir;
  const fs::path made = dir.path() / "new.html";
  BestOfN fresh = start_best_of_n(2, made);
  put_file(made, "attempt one");
  json transcript = begin_fresh_attempt(fresh, "SYS", "make a page", "Start over.");
  EXPECT_FALSE(fs::exists(made)) << "an artifact the run made is removed";
  EXPECT_EQ(fresh.attempt_number, 2u);
  EXPECT_FALSE(attempts_remain(fresh));
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(transcript[0]["content"], "SYS");
  EXPECT_EQ(transcript[1]["content"], "Goal:\nmake a page\n\nStart over.");

  const fs::path old = dir.path() / "old.html";
  put_file(old, "pre-run");
  BestOfN restored = start_best_of_n(3, old);
  put_file(old, "broken");
  transcript = begin_fresh_attempt(restored, "SYS", "fix the page", "Start over.");
  EXPECT_EQ(slurp(old), "pre-run");
  EXPECT_NE(transcript[1]["content"].get<std::string>().find(" NOTE: the artifact file has been RESTORED"),
            std::string::npos);
}

// The wire's tool call and the kernel's model turn, by the short names the cases use.
constexpr auto* call = &operator_::testing::tool_call;
constexpr auto* turn = &operator_::testing::kernel_turn;

// A model that alternates writing the page (each version a little different) and claiming
// completion, against a page check that always finds the same behaviour fault; one version
// fails fewer checks than the rest.
struct StubbornPage : operator_::testing::KernelRunKit {
  size_t model_calls = 0, page_checks = 0, writes = 0;
  std::vector<json> bodies, oracle_bodies;
  fs::path page() const { return dir.path() / "game" / "index.html"; }

  StubbornPage() : KernelRunKit("make a game", 8192) {
    scripted.call_model = [this](json body) -> asio::awaitable<Result<json>> {
      // The domain oracle's extraction (asked at the ladder's lookup rung) is answered apart, so
      // the build's own turns keep their count.
      if (body.contains("tool_choice") && body["tool_choice"] == "none") {
        oracle_bodies.push_back(body);
        co_return json{{"message",
                        {{"role", "assistant"},
                         {"content", R"({"confidence":0.9,"canonical_pattern":"jump on Space"})"}}}};
      }
      bodies.push_back(body);
      const size_t i = model_calls++;
      // The first turn of an attempt writes the page; later ones edit it in place, the newest
      // version's mark first.
      const std::string version = "/* v" + std::to_string(i) + " */";
      size_t replies = 0;
      for (const auto& m : body["messages"]) replies += m.value("role", "") == "assistant";
      if (replies == 0) {
        const std::string content =
            "<!doctype html><html><body><canvas></canvas><script>" + version + "</script></body></html>";
        co_return turn(
            {call("w" + std::to_string(i), "write_file", {{"path", page().string()}, {"content", content}})});
      }
      if (i % 2 == 0)
        co_return turn({call(
            "e" + std::to_string(i), "str_replace",
            {{"path", page().string()}, {"old_string", "<script>"}, {"new_string", "<script>" + version}})});
      co_return turn({call("d" + std::to_string(i), "task_complete", {{"summary", "The game works."}})});
    };
    scripted.execute_tool = [this](std::shared_ptr<RunContext> call_run, std::string tool,
                                   json args) -> asio::awaitable<std::string> {
      if (tool == "str_replace") {
        std::string text = slurp(args["path"].get<std::string>());
        const std::string old = args["old_string"].get<std::string>();
        if (const size_t at = text.find(old); at != std::string::npos)
          text.replace(at, old.size(), args["new_string"].get<std::string>());
        put_file(args["path"].get<std::string>(), text);
        call_run->written_files.add(args["path"].get<std::string>());
        co_return "OK - replaced";
      }
      if (tool == "write_file") {
        put_file(args["path"].get<std::string>(), args["content"].get<std::string>());
        call_run->written_files.add(args["path"].get<std::string>());
        ++writes;
        co_return "OK";
      }
      co_return "(exit code 0)";
    };
    scripted.check_page = [this](fs::path p, std::string) -> asio::awaitable<PageCheckVerdict> {
      ++page_checks;
      PageCheckVerdict v{.outcome = PageCheckVerdict::Outcome::failed,
                         .errors = {"pressing Space does not make the bird jump"}};
      // Every version but the one made on the fifth model call also fails a second check.
      if (slurp(p).find("<script>/* v4 */") == std::string::npos)
        v.errors.push_back("the score never changes");
      co_return v;
    };
  }
  KernelOutcome go() {
    return sivo::testing::run_awaitable(
        run_agent_kernel(ports, KernelRequest{.run = run,
                                              .raw_goal = "a flappy bird game in index.html",
                                              .model = "m",
                                              .primary_artifact = page()}));
  }
};

TEST(BestOfNKernel, AFailureThatNeverChangesClimbsTheLadderAndShipsTheBestAttemptPartial) {
  StubbornPage h;
  h.env.set("SIVO_BUILD_BEST_OF_N", "2");
  put_file(best_copy_path(h.page()), "<p>stale copy from an earlier run</p>");
  const KernelOutcome out = h.go();
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.status, "partial");
  EXPECT_TRUE(out.text.starts_with("behaviour: did not pass - pressing Space does not make the bird jump"))
      << out.text;
  EXPECT_NE(out.text.find("\nshipped: the best state reached\nsteps: "), std::string::npos) << out.text;
  // The ship's verdict is kept for the run's closing steps.
  const std::optional<KernelVerdict> verdict = kernel_verdict_lookup(h.run.get());
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(verdict->status, "partial");
  EXPECT_EQ(verdict->message, out.text);
  EXPECT_EQ(verdict->detail["cause"], "attempts-exhausted");
  EXPECT_TRUE(verdict->detail["reason"].get<std::string>().starts_with("pressing Space")) << verdict->detail;
  EXPECT_EQ(verdict->detail["done"], false);
  // The version that failed one check, not the last one written, is on disk; no copy is left.
  EXPECT_NE(slurp(h.page()).find("<script>/* v4 */"), std::string::npos) << slurp(h.page());
  EXPECT_FALSE(fs::exists(best_copy_path(h.page())));
  // Two attempts, each climbing four rungs before it is exhausted.
  size_t fresh = 0, plateau_briefs = 0;
  for (const auto& body : h.bodies) {
    const auto& m = body["messages"];
    if (m.size() >= 2 && m[1]["content"].is_string() &&
        m[1]["content"].get<std::string>().starts_with("Goal:\n"))
      ++fresh;
  }
  for (const auto& m : h.bodies.back()["messages"])
    if (m["content"].is_string() && m["content"].get<std::string>().starts_with("PLATEAU_V2 "))
      ++plateau_briefs;
  EXPECT_GE(fresh, 1u) << "a fresh attempt restarted the conversation";
  EXPECT_GE(plateau_briefs, 3u) << "the last attempt climbed the rungs";
  // The lookup rung asked the domain oracle, whose directive reached the build model.
  EXPECT_FALSE(h.oracle_bodies.empty());
  bool directive = false;
  for (const auto& m : h.bodies.back()["messages"])
    if (m["content"].is_string() &&
        m["content"].get<std::string>().find("AUTHORITATIVE DOMAIN ORACLE") != std::string::npos &&
        m["content"].get<std::string>().find("jump on Space") != std::string::npos)
      directive = true;
  EXPECT_TRUE(directive);
  ASSERT_EQ(h.stored.size(), 1u);
  EXPECT_EQ(h.stored[0]["status"], "partial");
  EXPECT_LT(h.model_calls, 40u) << "the run converges instead of looping";
}

// A failure that survived a real repair climbs with its own words: the log line of an advance
// names the new rung and always ends touched, and the person is told the approach escalates.
TEST(BestOfNKernel, AnAdvanceOfTheLadderSaysItEscalates) {
  log::Capture captured;
  StubbornPage h;
  (void)h.go();
  std::vector<std::string> advanced;
  for (const json& e : h.run->events->drain())
    if (e.value("type", "") == "op_thinking" &&
        e.value("label", "") == "That fix did not clear it - trying a stronger approach.")
      advanced.push_back(e.value("trace_detail", ""));
  ASSERT_FALSE(advanced.empty()) << "the ladder never advanced at a failed check";
  EXPECT_EQ(advanced.front(), "Plateau V2: same signature survived a real repair - escalating to "
                              "FormulaLookup/domain-oracle.");
  size_t lines = 0;
  for (const log::CapturedLine& line : captured.lines())
    if (line.text.find(" plateau_v2 advanced rung=") != std::string::npos) {
      ++lines;
      EXPECT_TRUE(line.text.starts_with("[agent_kernel] iter=")) << line.text;
      EXPECT_TRUE(line.text.ends_with(" touched_region=true")) << line.text;
    }
  EXPECT_GE(lines, advanced.size());
}

// With no attempt left, a game's best attempt gets one last play-test at the ship gate, on the
// version put back: it ships "done" only when the verifier saw it play and the run's record of
// that play-test agrees. A failure the play-test names is not shipped at once: it comes back to the
// model as the re-brief ladder's first brief, and the run repairs until the ladder tops out again
// and the gate plays once more. A play-test that could not run, or could not confirm the game
// plays, names nothing to repair, so the run ships "partial" saying so.
TEST(BestOfNKernel, WithNoAttemptLeftTheGatesPlayTestOfTheBestAttemptDecidesTheShip) {
  const json played = {{"result", {{"ok", true}, {"observed_interaction", true}, {"errors", json::array()}}}};
  const ShipPlayTest plays{.passed = true, .report = "ok", .evidence = played};
  const ShipPlayTest unconfirmed{.passed = true, .report = "ok"};
  const ShipPlayTest failed{.report = "the bird never moved when Space was pressed"};
  const ShipPlayTest no_browser{.report = "verifier unavailable: the browser could not start"};
  const struct {
    std::vector<ShipPlayTest> plays;  // the gate's play-tests, in order
    std::string status;
    std::string closing;
    std::optional<std::string> brief;  // what the model is given after the first play-test
  } cases[] = {
      {{plays},
       "done",
       "behaviour: passed - the play-test at the ship gate saw the game play\nshipped: the best state "
       "reached\nsteps: ",
       std::nullopt},
      {{failed, plays},
       "done",
       "behaviour: passed - the play-test at the ship gate saw the game play",
       "NOT DONE YET - play-test: did not pass - the bird never moved when Space was pressed\n\nThat is what "
       "I found looking at what is on disk right now, not a guess."},
      {{unconfirmed},
       "partial",
       "behaviour: did not pass - pressing Space does not make the bird jump\nplay-test: did not confirm it "
       "plays",
       std::nullopt},
      {{failed, no_browser},
       "partial",
       "behaviour: did not pass - pressing Space does not make the bird jump\nplay-test: could not run on "
       "this machine\nshipped: the best state reached",
       "NOT DONE YET - play-test: did not pass - the bird never moved when Space was pressed\n\n"},
      {{no_browser},
       "partial",
       "behaviour: did not pass - pressing Space does not make the bird jump\nplay-test: could not run on "
       "this machine",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closing);
    StubbornPage h;
    h.env.set("SIVO_BUILD_BEST_OF_N", "1");
    RequestRead read;
    read.makes = "game";
    h.run->set_request_read(read);
    std::vector<std::string> played_pages;
    size_t calls_at_first_play = 0;
    h.scripted.ship_checks.play_test = [&](fs::path page) -> asio::awaitable<ShipPlayTest> {
      if (played_pages.empty()) calls_at_first_play = h.model_calls;
      played_pages.push_back(slurp(page));
      co_return c.plays[std::min(played_pages.size(), c.plays.size()) - 1];
    };
    const KernelOutcome out = h.go();
    EXPECT_EQ(out.status, c.status) << out.text;
    EXPECT_TRUE(out.text.starts_with(c.closing)) << out.text;
    ASSERT_EQ(played_pages.size(), c.plays.size()) << "one play-test at each ship the ladder reached";
    EXPECT_NE(played_pages[0].find("<script>/* v4 */"), std::string::npos)
        << "the version played is the best attempt put back: " << played_pages[0];
    // The model's next turn after the first play-test carries the brief after its last reply (before
    // the turn's run-state note), or there is no next turn.
    if (c.brief) {
      ASSERT_GT(h.bodies.size(), calls_at_first_play);
      std::vector<std::string> since_reply;
      for (const auto& m : h.bodies[calls_at_first_play]["messages"]) {
        if (m.value("role", "") == "assistant") since_reply.clear();
        if (m.value("role", "") == "user" && m["content"].is_string()) since_reply.push_back(m["content"]);
      }
      EXPECT_TRUE(std::ranges::any_of(since_reply, [&](const std::string& t) {
        return t.starts_with(*c.brief);
      })) << ::testing::PrintToString(since_reply);
    } else {
      EXPECT_EQ(h.bodies.size(), calls_at_first_play) << "the run shipped at its first play-test";
    }
    ASSERT_EQ(h.stored.size(), 1u);
    EXPECT_EQ(h.stored[0]["status"], c.status);
    const std::optional<KernelVerdict> verdict = kernel_verdict_lookup(h.run.get());
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->detail["cause"], "attempts-exhausted");
  }
}

TEST(BestOfNKernel, WithTheLadderOffARepeatedFailureIsAcceptedOnlyAsPartial) {
  StubbornPage h;
  h.env.set("SIVO_PLATEAU_V2", "0");
  const KernelOutcome out = h.go();
  EXPECT_EQ(out.status, "partial") << out.text;
  EXPECT_NE(out.text.find("not a verified one"), std::string::npos) << out.text;
}

}  // namespace best_of_n_tests
}  // namespace sivo::operator_::kernel
