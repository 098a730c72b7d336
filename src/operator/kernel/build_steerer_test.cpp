// The build steerer over a stand-in lane: the prompt it sends, how an answer is read, and its log.
#include "operator/kernel/build_steerer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

struct SteerLane {
  std::optional<std::string> answer;
  std::vector<json> asked;
  bool up = true;
  sivo::testing::TempDir dir;
  // The lane over this stand: up unless told otherwise (each bringing-up counted), answering
  // `answer`, with the measured note the test sets.
  struct Lane : ReviewLane {
    SteerLane& sl;
    std::optional<std::string> note;
    explicit Lane(SteerLane& steer) : ReviewLane(steer.dir.path() / "logs"), sl(steer) {}
    asio::awaitable<std::optional<uint16_t>> ensure() override {
      ++sl.ensured;
      co_return sl.up ? std::optional<uint16_t>(18097) : std::nullopt;
    }
    asio::awaitable<std::optional<std::string>> ask(uint16_t, json body) override {
      sl.asked.push_back(std::move(body));
      co_return sl.answer;
    }
    int64_t now_seconds() override { return 1700000000; }
    std::optional<std::string> measured_note() override { return note; }
  };
  int ensured = 0;
  Lane lane() { return Lane(*this); }
  std::string log() const {
    return read_whole_file(dir.path() / "logs" / "sivo_agentic_steers.jsonl").value_or("");
  }
};

TEST(BuildSteerer, TheAnswersObjectBetweenWordsIsTheSuggestion) {
  const auto steer = read_steer_answer(
      R"(Sure: {"name": " read_file ", "arguments": {"path": "index.html"}, "say": " Look at the page. "} ok)");
  ASSERT_TRUE(steer);
  EXPECT_EQ(steer->name, "read_file");
  EXPECT_EQ(steer->path, "index.html");
  EXPECT_EQ(steer->say, "Look at the page.");
  EXPECT_FALSE(read_steer_answer("read the file next"));
  EXPECT_FALSE(read_steer_answer(R"({"name": "  ", "say": "x"})"));
  EXPECT_FALSE(read_steer_answer(R"(} {"name": "bash")"));
  const auto bare = read_steer_answer(R"({"name":"bash","arguments":{"path":7}})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->path);
  EXPECT_EQ(bare->say, "");
}

TEST(BuildSteerer, ThePromptHoldsTheGoalTheFilesAndTheSteps) {
  EXPECT_EQ(steer_goal("context\n## Operator request\n  make a clock page\n[notes]\nmore"),
            "make a clock page");
  EXPECT_EQ(steer_goal("fix it\nSTEER: earlier advice"), "fix it");
  EXPECT_EQ(steer_goal(std::string(500, 'g')).size(), 400u);
  SteerInput none{.request = "make a clock page"};
  const std::string empty = build_steer_prompt(none);
  EXPECT_NE(
      empty.find("\nGOAL: make a clock page\nFILES PRESENT: (empty)\nRECENT STEPS:\n  (none yet)\nWHAT IS"),
      std::string::npos)
      << empty;
  SteerInput some{.request = "r",
                  .files = {"site/index.html", "app/a.js", "lib/a.js"},
                  .steps = {"wrote\nindex.html", std::string(200, 's')},
                  .last_detail = "SyntaxError: x"};
  const std::string full = build_steer_prompt(some);
  EXPECT_NE(full.find("FILES PRESENT: index.html, app/a.js, lib/a.js\n"), std::string::npos) << full;
  EXPECT_NE(full.find("  step 1: wrote index.html\n  step 2: " + std::string(150, 's') + "\n"),
            std::string::npos);
  EXPECT_NE(
      full.find(
          "\nLAST RESULT DETAIL:\nSyntaxError: x\nWHAT IS THE SINGLE BEST NEXT ACTION? (one tool call)\n"),
      std::string::npos)
      << full;
}

TEST(BuildSteerer, ASuggestedPathIsKeptOnlyWhenItFitsTheRun) {
  const std::vector<std::string> files = {"/wt/site/index.html", "/wt/calc.py"};
  EXPECT_EQ(match_tool_path_to_files(" calc.py ", files, "", {}), "calc.py") << "a listed file has its name";
  EXPECT_EQ(match_tool_path_to_files("/wt/calc.py", files, "", {}), "/wt/calc.py");
  EXPECT_EQ(match_tool_path_to_files("notes.md", files, "write notes.md", {}), "notes.md");
  EXPECT_EQ(match_tool_path_to_files("notes.md", files, "", {"read_file notes.md"}), "notes.md");
  EXPECT_FALSE(match_tool_path_to_files("other.py", files, "fix calc.py", {"bash ls"}));
  EXPECT_FALSE(match_tool_path_to_files("  ", files, "", {}));
  // Two files of one name: only an exact path tells them apart.
  const std::vector<std::string> twins = {"/wt/a/app.js", "/wt/b/app.js"};
  EXPECT_FALSE(match_tool_path_to_files("app.js", twins, "fix app.js", {}));
  EXPECT_EQ(match_tool_path_to_files("/wt/b/app.js", twins, "", {}), "/wt/b/app.js");
}

TEST(BuildSteerer, AnAnsweredQuestionIsLoggedAndAnUnusableOneIsNot) {
  SteerLane l;
  l.answer = R"({"name":"edit_file","arguments":{"path":"calc.py"},"say":"Fix the operator."})";
  SteerLane::Lane lane = l.lane();
  const auto steer = sivo::testing::run_awaitable(
      ask_build_steerer(lane, SteerInput{.request = "fix calc.py", .session_id = "s1"}));
  ASSERT_TRUE(steer);
  EXPECT_EQ(steer->name, "edit_file");
  ASSERT_EQ(l.asked.size(), 1u);
  EXPECT_EQ(l.asked[0]["n_predict"], 192);
  EXPECT_EQ(l.asked[0]["temperature"], 0);
  const json line = json::parse(l.log());
  EXPECT_EQ(line["kind"], "steer");
  EXPECT_EQ(line["session_id"], "s1");
  EXPECT_EQ(line["ts"], 1700000000);
  EXPECT_EQ(line["steer"], (json{{"name", "edit_file"}, {"path", "calc.py"}, {"say", "Fix the operator."}}));
  EXPECT_NE(line["state"].get<std::string>().find("GOAL: fix calc.py"), std::string::npos);

  SteerLane words;
  words.answer = "edit the file";
  SteerLane::Lane words_lane = words.lane();
  EXPECT_FALSE(sivo::testing::run_awaitable(ask_build_steerer(words_lane, SteerInput{.request = "r"})));
  EXPECT_EQ(words.log(), "") << "no suggestion, no log line";
  SteerLane down;
  down.up = false;
  SteerLane::Lane down_lane = down.lane();
  EXPECT_FALSE(sivo::testing::run_awaitable(ask_build_steerer(down_lane, SteerInput{.request = "r"})));
  EXPECT_TRUE(down.asked.empty());
}

// The steps and the last result can quote a key: the logged state hides such a line, the rest
// of the question stays as asked.
TEST(BuildSteerer, TheLoggedQuestionHidesACredentialLine) {
  SteerLane l;
  l.answer = R"({"name":"edit_file","arguments":{"path":"app.js"}})";
  SteerLane::Lane lane = l.lane();
  const SteerInput in{.request = "fix app.js",
                      .steps = {"run_shell curl -H 'Authorization: Bearer abcdef123456'"},
                      .last_detail = "npm failed\nOPENAI_API_KEY=sk-live-000111222333\nexit 1"};
  ASSERT_TRUE(sivo::testing::run_awaitable(ask_build_steerer(lane, in)));
  const std::string state = json::parse(l.log())["state"].get<std::string>();
  EXPECT_EQ(state.find("abcdef123456"), std::string::npos) << state;
  EXPECT_EQ(state.find("sk-live-000111222333"), std::string::npos) << state;
  EXPECT_NE(state.find("npm failed"), std::string::npos) << state;
  EXPECT_NE(state.find("GOAL: fix app.js"), std::string::npos) << state;
}

// The steering log is the owner's alone, and a link planted at its name is never written through.
TEST(BuildSteerer, TheLogIsPrivateAndNeverWrittenThroughALink) {
  SteerLane l;
  l.answer = R"({"name":"edit_file","arguments":{"path":"app.js"}})";
  SteerLane::Lane lane = l.lane();
  ASSERT_TRUE(sivo::testing::run_awaitable(ask_build_steerer(lane, SteerInput{.request = "fix app.js"})));
  const fs::path log = l.dir.path() / "logs" / "sivo_agentic_steers.jsonl";
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  fs::remove(log);
  const fs::path elsewhere = l.dir.path() / "elsewhere.txt";
  { std::ofstream(elsewhere) << "kept\n"; }
  fs::create_symlink(elsewhere, log);
  EXPECT_TRUE(sivo::testing::run_awaitable(ask_build_steerer(lane, SteerInput{.request = "fix app.js"})));
  EXPECT_EQ(read_whole_file(elsewhere).value_or(""), "kept\n");
}

// The helper trials measured that the steerer does not earn its place: it is not asked, and its
// lane is not even brought up; without such a note it is asked as before.
TEST(BuildSteerer, AMeasuredVerdictAgainstTheSteererKeepsItUnasked) {
  SteerLane l;
  l.answer = R"({"name":"edit_file","arguments":{"path":"calc.py"},"say":"Fix it."})";
  SteerLane::Lane lane = l.lane();
  lane.note = "\tmeasured steer-set: slower than no steer";
  EXPECT_FALSE(sivo::testing::run_awaitable(ask_build_steerer(lane, SteerInput{.request = "fix calc.py"})));
  EXPECT_EQ(l.ensured, 0);
  EXPECT_TRUE(l.asked.empty());
  lane.note.reset();
  EXPECT_TRUE(sivo::testing::run_awaitable(ask_build_steerer(lane, SteerInput{.request = "fix calc.py"})));
  EXPECT_EQ(l.asked.size(), 1u);
}

}  // namespace
}  // namespace sivo::operator_::kernel
