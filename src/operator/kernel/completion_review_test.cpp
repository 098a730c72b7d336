// The agentic completion reviewer over a scripted lane: how its first answer is read, how a
// rejection is grounded on the gate output or downgraded, the texts its prompts are made of and
// its two log files.
#include "operator/kernel/completion_review.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace asio = boost::asio;
using Kind = CompletionReviewVerdict::Kind;

// A lane that answers its questions from a list (none past its end) and keeps what it was asked.
struct ScriptedLane {
  std::vector<std::optional<std::string>> answers;
  std::vector<json> asked;
  bool up = true;
  sivo::testing::TempDir dir;
  struct Lane : ReviewLane {
    ScriptedLane& sl;
    explicit Lane(ScriptedLane& scripted) : ReviewLane(scripted.dir.path() / "logs"), sl(scripted) {}
    asio::awaitable<std::optional<uint16_t>> ensure() override {
      co_return sl.up ? std::optional<uint16_t>(18097) : std::nullopt;
    }
    asio::awaitable<std::optional<std::string>> ask(uint16_t, json body) override {
      const size_t i = sl.asked.size();
      sl.asked.push_back(std::move(body));
      co_return i < sl.answers.size() ? sl.answers[i] : std::nullopt;
    }
    int64_t now_seconds() override { return 1700000000; }
  };
  CompletionReviewVerdict review(std::string gate, std::string claim = "built it") {
    Lane l(*this);
    return sivo::testing::run_awaitable(review_completion_agentic(
        l, CompletionReviewInput{.request = "ctx\n## Operator request\nmake a cli\nthat adds",
                                 .files = {"/w/a/main.py"},
                                 .gate_results = std::move(gate),
                                 .claim = std::move(claim),
                                 .session_id = "s1"}));
  }
  std::vector<json> log_lines(const std::string& name) const {
    std::vector<json> out;
    std::ifstream in(dir.path() / "logs" / name);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
};

TEST(CompletionReview, TheFirstAnswerIsReadAsJsonThenLeniently) {
  struct Case {
    std::string answer;
    Kind kind;
    size_t questions;
  };
  const Case cases[] = {
      {R"({"verdict":"PASS","reason":""})", Kind::pass, 1},
      {R"(sure: {"verdict":"maybe"})", Kind::pass, 1},
      {R"({"reason":"x"})", Kind::pass, 1},
      {"no verdict at all", Kind::unavailable, 1},
      {R"("verdict": "reject")", Kind::unavailable, 1},
      // Read leniently without braces; the gate line reports a failure, so a grounding question follows.
      {R"("verdict": "reject", "reason": "tests fail")", Kind::pass, 2},
  };
  for (const auto& c : cases) {
    ScriptedLane lane;
    lane.answers = {c.answer};
    EXPECT_EQ(lane.review("tests: 3 passed, 1 failed").kind, c.kind) << c.answer;
    EXPECT_EQ(lane.asked.size(), c.questions) << c.answer;
  }
}

TEST(CompletionReview, ARejectionStandsOnlyWhenGroundedOnAFailingGateLine) {
  ScriptedLane lane;
  lane.answers = {R"({"verdict":"Not_Done"})", R"({"quote":"tests: 3 passed, 1 failed"})"};
  const CompletionReviewVerdict v = lane.review("code-verify: ok\n=== tests: 3 passed, 1 failed ===");
  ASSERT_EQ(v.kind, Kind::reject);
  EXPECT_EQ(v.reason, "the agentic reviewer rejected this completion \u2014 gate: tests: 3 passed, 1 failed");
  ASSERT_EQ(lane.asked.size(), 2u);
  EXPECT_EQ(lane.asked[1]["json_schema"]["properties"]["quote"]["enum"],
            json::array({"tests: 3 passed, 1 failed"}));
  EXPECT_EQ(lane.asked[1]["n_predict"], 96);

  // A grounding answer naming no failing line, or no answer, downgrades.
  for (std::optional<std::string> second :
       {std::optional<std::string>(R"({"quote":"code-verify: ok"})"), std::optional<std::string>()}) {
    ScriptedLane other;
    other.answers = {R"({"verdict":"reject","reason":"r"})", second};
    EXPECT_EQ(other.review("code-verify: ok\ntests: 3 passed, 1 failed").kind, Kind::pass);
  }
}

TEST(CompletionReview, AQuoteInTheFirstAnswerMustBeAFailingLineOfTheGate) {
  {
    ScriptedLane lane;
    lane.answers = {R"({"verdict":"reject","reason":"r","quote":"something else"})"};
    EXPECT_EQ(lane.review("tests: 1 failed").kind, Kind::pass);
    EXPECT_EQ(lane.asked.size(), 1u);  // downgraded without a second question
  }
  {
    ScriptedLane lane;
    lane.answers = {R"({"verdict":"reject","reason":"r","quote":"all 4 passed"})"};
    EXPECT_EQ(lane.review("all 4 passed").kind, Kind::pass);
    EXPECT_EQ(lane.asked.size(), 1u);
  }
}

TEST(CompletionReview, WithoutAFailingLineTheGateMustBeShownToContradictTheClaim) {
  const std::string gate = "code-verify: passed=true; Syntax OK\nran: printed 5";
  {
    ScriptedLane lane;
    lane.answers = {R"({"verdict":"reject","reason":"prints the wrong sum"})",
                    R"(here {"supported": false, "quote": "ran: printed 5"})"};
    const CompletionReviewVerdict v = lane.review(gate, "prints 6");
    ASSERT_EQ(v.kind, Kind::reject);
    EXPECT_EQ(v.reason, "prints the wrong sum \u2014 gate: ran: printed 5");
    EXPECT_EQ(lane.asked[1]["json_schema"]["required"], json::array({"supported", "quote"}));
  }
  for (std::string second : {R"({"supported": true, "quote": "ran: printed 5"})",
                             R"({"supported": "false", "quote": "ran: printed 5"})",
                             R"({"supported": false, "quote": "not there"})"}) {
    ScriptedLane lane;
    lane.answers = {R"({"verdict":"reject","reason":"r"})", second};
    EXPECT_EQ(lane.review(gate).kind, Kind::pass) << second;
  }
}

TEST(CompletionReview, ALaneThatIsDownGivesUnavailableAndWritesNothing) {
  ScriptedLane lane;
  lane.up = false;
  EXPECT_EQ(lane.review("tests: 1 failed").kind, Kind::unavailable);
  EXPECT_TRUE(lane.asked.empty());
  EXPECT_FALSE(fs::exists(lane.dir.path() / "logs" / "sivo_agentic_steers.jsonl"));
}

TEST(CompletionReview, EachFinishedReviewIsLoggedInBothFiles) {
  ScriptedLane lane;
  lane.answers = {std::nullopt, R"({"verdict":"pass"})"};
  EXPECT_EQ(lane.review("gate one").kind, Kind::unavailable);
  EXPECT_EQ(lane.review("gate two", "line\nbreak").kind, Kind::pass);
  const std::vector<json> steers = lane.log_lines("sivo_agentic_steers.jsonl");
  ASSERT_EQ(steers.size(), 2u);
  EXPECT_EQ(steers[0], (json{{"kind", "review"},
                             {"session_id", "s1"},
                             {"ts", 1700000000},
                             {"verdict", "unavailable"},
                             {"gate_tail", "gate one"},
                             {"claim", "built it"}}));
  EXPECT_EQ(steers[1]["claim"], "line break");
  const std::vector<json> reviews = lane.log_lines("sivo_agentic_reviews.jsonl");
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[0]["source"], "model_unavailable");
  EXPECT_EQ(reviews[0]["verdict"], "pass (defaulted \u2014 model gave no usable verdict)");
  EXPECT_EQ(reviews[1]["verdict"], "pass");
  const std::string prompt = reviews[1]["state"];
  EXPECT_NE(
      prompt.find(
          "\nGOAL: make a cli that adds\nFILES PRODUCED: main.py\nDETERMINISTIC GATE RESULTS: gate two\n"
          "MODEL'S DONE-CLAIM: line break\n"),
      std::string::npos)
      << prompt;
}

// The logs keep what the gate and the claim said, never a credential a command printed, and only
// their owner can read them.
TEST(CompletionReview, TheLogsHideCredentialsAndAreTheOwnersAlone) {
  ScriptedLane lane;
  lane.answers = {R"({"verdict":"pass"})"};
  EXPECT_EQ(lane.review("tests: 4 passed\nexport OPENAI_API_KEY=sk-live4242abcdef", "set password hunter2x9")
                .kind,
            Kind::pass);
  for (const char* name : {"sivo_agentic_steers.jsonl", "sivo_agentic_reviews.jsonl"}) {
    const fs::path file = lane.dir.path() / "logs" / name;
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("tests: 4 passed"), std::string::npos) << name;
    EXPECT_EQ(text.find("sk-live4242abcdef"), std::string::npos) << name << ": " << text;
    EXPECT_EQ(text.find("hunter2x9"), std::string::npos) << name << ": " << text;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

TEST(CompletionReviewTexts, TailFilesAndLinesAreCutAsThePromptsNeedThem) {
  std::string gate = std::string(450, 'a') + "\n" + std::string(549, 'b');  // 1000 characters
  EXPECT_EQ(review_gate_tail(gate), std::string(549, 'b'));
  EXPECT_EQ(review_gate_tail("short\ntext"), "short\ntext");
  EXPECT_EQ(review_file_names({"/x/a/index.html", "/x/b/index.html", "/x/app.js"}),
            "a/index.html, b/index.html, app.js");
  EXPECT_EQ(review_file_names({}), "(none)");
  const ReviewGateLines lines = review_gate_lines("=== FAILED: 2 tests ===\n  \n--- ok ---\n");
  EXPECT_EQ(lines.failing, std::vector<std::string>({"FAILED: 2 tests"}));
  EXPECT_EQ(lines.all, std::vector<std::string>({"FAILED: 2 tests", "ok"}));
  EXPECT_EQ(review_goal("no heading\nhere"), "no heading here");
}

}  // namespace
}  // namespace sivo::operator_::kernel
