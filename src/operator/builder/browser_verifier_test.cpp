// The task-specific browser verifier over stand-in ports: a scripted model writes the test, a
// stand-in runner reports how node ran it, and the render and play checks answer from a table.
#include "operator/builder/browser_verifier.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "core/whole_file.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using VerdictKind = BrowserVerifierOutcome::Kind;

std::string verifier_file_text(const fs::path& p) { return read_whole_file(p).value_or(""); }

// A verify.mjs long enough to be judged on its size.
const std::string kVerifyScript =
    "import { chromium } from 'playwright';\nimport { pathToFileURL } from 'node:url';\n"
    "const browser = await chromium.launch();\nconst page = await browser.newPage();\n"
    "await page.goto(pathToFileURL(process.argv[2]).href);\nawait browser.close();\nprocess.exit(0);";

TEST(BrowserVerifierReply, TheFileBodyIsTakenOutOfTheReply) {
  const std::string body = "console.log('ok');\nprocess.exit(0);\n";
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bare text", body, body},
      {"a write_file call for the target",
       "<tool_call>" +
           json{{"name", "write_file"}, {"arguments", {{"path", "verify.mjs"}, {"content", body}}}}.dump() +
           "</tool_call>",
       body},
      {"the call for the target wins over an earlier one",
       "<tool_call>" +
           json{{"name", "write_file"}, {"args", {{"path", "other.mjs"}, {"content", "other"}}}}.dump() +
           "</tool_call>\n<tool_call>" +
           json{{"name", "write_file"}, {"args", {{"path", "verify.mjs"}, {"content", body}}}}.dump() +
           "</tool_call>",
       body},
      {"without a call for the target, the first write_file call",
       "<tool_call>" + json{{"name", "write_file"}, {"args", {{"path", "a.mjs"}, {"content", body}}}}.dump() +
           "</tool_call>\n<tool_call>" +
           json{{"name", "write_file"}, {"args", {{"path", "b.mjs"}, {"content", "other"}}}}.dump() +
           "</tool_call>",
       body},
      {"a fence with its language word", "Here it is:\n```javascript\n" + body + "```\n", body},
      {"a language word left on the first line", "js\n" + body, body},
      {"a line naming the file", "// File: verify.mjs\n" + body, body},
      {"a JSON wrapper with name and content", json{{"name", "write_file"}, {"content", body}}.dump(), body},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(file_body_from_reply(c.reply, "verify.mjs")), text::trim(c.expected)) << c.name;
  }
  // A single word is a body of its own, and a line naming another file stays.
  EXPECT_EQ(file_body_from_reply("html", "verify.mjs"), "html");
  EXPECT_EQ(file_body_from_reply("// other.mjs\nx();", "verify.mjs"), "// other.mjs\nx();");
}

// A Python test file's two usual broken assertions are rewritten; any other file, and any line
// that is no such assertion, stays as written.
TEST(BrowserVerifierReply, APythonTestsBrokenAssertionsAreRewritten) {
  const struct {
    const char* name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"should raise", "def test_x():\n    assert parse('') should raise a ValueError.\n",
       "import pytest\ndef test_x():\n    with pytest.raises(ValueError):\n        parse('')\n"},
      {"should raise an, pytest imported",
       "import pytest\n\ndef test_x():\n  assert f(1) should raise an KeyError('k')\n",
       "import pytest\n\ndef test_x():\n  with pytest.raises(KeyError):\n      f(1)\n"},
      {"should raise without a name", "assert f() should raise\n",
       "import pytest\nwith pytest.raises(Exception):\n    f()\n"},
      {"a comparison inside a call", "def test_y():\n    assert add(1, 2 == 3)\n",
       "def test_y():\n    assert add(1, 2) == 3\n"},
      {"a negated comparison with a list", "assert m.items(x != [1, (2)])\n",
       "assert m.items(x) != [1, (2)]\n"},
      {"the comparison is a call's own argument", "assert len(xs == 3)\n", "assert len(xs == 3)\n"},
      {"the right side is no literal", "assert add(1, 2 == y)\n", "assert add(1, 2 == y)\n"},
      {"two comparisons", "assert f(a == 1, b == 2)\n", "assert f(a == 1, b == 2)\n"},
      {"a comparison inside brackets only", "assert f([a == 1])\n", "assert f([a == 1])\n"},
      {"a lambda", "assert f(lambda v: v == 1)\n", "assert f(lambda v: v == 1)\n"},
      {"unbalanced left side", "assert f(a) == 1)\n", "assert f(a) == 1)\n"},
  };
  // (The body's last line feed is the reply's, which the earlier steps may trim.)
  for (const auto& c : cases)
    EXPECT_EQ(text::trim(file_body_from_reply(c.body, "tests/test_app.py")), text::trim(c.expected))
        << c.name;
  // Another language keeps its text.
  EXPECT_EQ(text::trim(file_body_from_reply("assert add(1, 2 == 3)\n", "verify.mjs")),
            "assert add(1, 2 == 3)");
}

// A test file the model rewrote: its own new lines are mended, a line the file already held stays
// as the file had it (it may be a valid assertion that only looks like the broken form).
TEST(BrowserVerifierReply, OnlyAssertionsAbsentFromTheFileBeforeAreRewritten) {
  const std::string before = "def test_a():\n    assert check(v == 1)\n";
  const std::string reply = "def test_a():\n    assert check(v == 1)\n\ndef test_b():\n    assert add(1, 2 == 3)\n";
  EXPECT_EQ(text::trim(file_body_from_reply(reply, "tests/test_app.py", before)),
            text::trim("def test_a():\n    assert check(v == 1)\n\ndef test_b():\n    assert add(1, 2) == 3\n"));
  // Without the file before, both are taken for the broken form.
  EXPECT_EQ(text::trim(file_body_from_reply(reply, "tests/test_app.py")),
            text::trim("def test_a():\n    assert check(v) == 1\n\ndef test_b():\n    assert add(1, 2) == 3\n"));
}

TEST(BrowserVerifierReply, BracketsAreBalancedWhenNoneClosesEarlyAndAllClose) {
  // One count serves all three kinds, so "(]" counts as balanced.
  for (const char* ok : {"", "f(a[1], {b: (2)})", "plain", "(]"}) EXPECT_TRUE(brackets_balanced(ok)) << ok;
  for (const char* bad : {"f(a", ")(", "a]", "{[}"}) EXPECT_FALSE(brackets_balanced(bad)) << bad;
}

TEST(BrowserVerifierReply, ACandidateIsHeldToItsSizeAndShape) {
  const std::string line = std::string(49, 'a') + "\n";  // 50 bytes a line
  struct Case {
    const char* name;
    std::string candidate;
    bool accepted;
    std::string note_part;
  };
  const std::vector<Case> cases = {
      {"79 bytes after trimming", "  " + std::string(79, 'x') + "\n", false,
       "incomplete or not plain source"},
      {"80 bytes", std::string(80, 'x'), true, ""},
      {"tool-call markup", std::string(100, 'x') + "<tool_call>", false, "incomplete or not plain source"},
      {"180 lines of 50 bytes",
       [&] {
         std::string s;
         for (int i = 0; i < 180; ++i) s += line;
         return s;
       }(),
       true, ""},
      {"181 lines",
       [&] {
         std::string s;
         for (int i = 0; i < 181; ++i) s += "a\n";
         return s;
       }(),
       false, "(362 bytes, 181 lines)"},
      {"9000 bytes", std::string(9000, 'x'), true, ""},
      {"9001 bytes", std::string(9001, 'x'), false, "(9001 bytes, 1 lines)"},
  };
  for (const auto& c : cases) {
    const VerifierCandidate judged = judge_verifier_candidate(c.candidate);
    EXPECT_EQ(judged.accepted, c.accepted) << c.name;
    EXPECT_NE(judged.retry_note.find(c.note_part), std::string::npos) << c.name << ": " << judged.retry_note;
  }
}

class BrowserVerifier : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = dir_.write("site/index.html", "<!doctype html><html><body><button>0</button></body></html>");
    request_ = {.model = "small-1b",
                .task = "a page whose button counts clicks",
                .artifact_path = page_,
                .artifact_source = verifier_file_text(page_),
                .acceptance_block = "\n\nMANDATORY ACCEPTANCE PROPERTIES — P1. the count rises"};
  }

  BrowserVerifierOutcome verify() {
    return sivo::testing::run_awaitable(run_browser_verifier(ports_, request_));
  }
  std::string user_text(size_t i) const {
    return requests_.at(i)["messages"][1]["content"].get<std::string>();
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.value("type", "") == "op_thinking") out.push_back(e.value("label", ""));
    return out;
  }
  const json* event_of(const std::string& type, const std::string& tool) const {
    for (const auto& e : events_)
      if (e.value("type", "") == type && e.value("tool", "") == tool) return &e;
    return nullptr;
  }

  sivo::testing::TempDir dir_;
  fs::path page_;
  BrowserVerifierRequest request_;
  // The node as these tests see it: a scripted model, a runner that reports `ran_`, render and play
  // checks that answer the failures set, the panel's events kept.
  struct Ports : BrowserVerifierPorts {
    BrowserVerifier& f;
    explicit Ports(BrowserVerifier& fixture) : f(fixture) {}
    boost::asio::awaitable<Result<json>> call_model(json body) override {
      f.requests_.push_back(body);
      if (f.replies_.empty()) co_return fail("the lane is down");
      std::string reply = std::move(f.replies_.front());
      f.replies_.pop_front();
      co_return json{{"message", {{"content", reply}}}};
    }
    boost::asio::awaitable<VerifierScriptRun> run_script(fs::path script, fs::path page,
                                                         std::chrono::seconds limit) override {
      f.runs_.push_back({script, page});
      f.limits_.push_back(limit);
      co_return f.ran_;
    }
    boost::asio::awaitable<std::optional<std::string>> render_failure(fs::path, bool canvas) override {
      f.render_canvas_.push_back(canvas);
      co_return f.render_failure_;
    }
    boost::asio::awaitable<std::optional<std::string>> gameplay_failure(fs::path) override {
      ++f.plays_;
      co_return f.play_failure_;
    }
    void emit(json event) override { f.events_.push_back(std::move(event)); }
  };
  Ports ports_{*this};
  std::deque<std::string> replies_;
  std::vector<json> requests_;
  std::vector<std::pair<fs::path, fs::path>> runs_;
  std::vector<std::chrono::seconds> limits_;
  VerifierScriptRun ran_{.status = VerifierScriptRun::Status::ran, .exit_code = 0};
  std::optional<std::string> render_failure_;
  std::optional<std::string> play_failure_;
  std::vector<bool> render_canvas_;
  int plays_ = 0;
  std::vector<json> events_;
};

TEST_F(BrowserVerifier, TheWrittenTestRunsBesideThePageAndItsExitDecides) {
  replies_ = {"```js\n" + kVerifyScript + "\n```"};
  ran_ = {.status = VerifierScriptRun::Status::ran,
          .exit_code = 1,
          .out = "  {\"ok\":false}\n",
          .err = "P1 failed: count stayed 0\n"};
  request_.prior_failure = "P1 failed: count stayed 0 last time";
  const BrowserVerifierOutcome outcome = verify();
  EXPECT_EQ(outcome.kind, VerdictKind::failed);
  EXPECT_EQ(outcome.text, "{\"ok\":false}\nP1 failed: count stayed 0");

  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0]["options"]["temperature"], 0.12);
  EXPECT_EQ(requests_[0]["options"]["num_predict"], 4096);
  EXPECT_EQ(requests_[0]["tool_choice"], "none");
  EXPECT_TRUE(requests_[0]["messages"][0]["content"].get<std::string>().starts_with(
      "You write one SMALL Playwright smoke verifier as an ES module."));
  const std::string asked = user_text(0);
  EXPECT_TRUE(
      asked.starts_with("Task:\na page whose button counts clicks\n\nArtifact file name: index.html\n"))
      << asked;
  EXPECT_NE(asked.find("MANDATORY ACCEPTANCE PROPERTIES"), std::string::npos);
  EXPECT_NE(asked.find("The prior local verifier failed with this output."), std::string::npos);
  EXPECT_EQ(asked.find("This is a game"), std::string::npos) << "no game advice for a plain page";

  const fs::path script = page_.parent_path() / "verify.mjs";
  EXPECT_EQ(verifier_file_text(script), kVerifyScript + "\n") << "written with a final line feed";
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].first, script);
  EXPECT_EQ(runs_[0].second, page_);
  EXPECT_EQ(limits_[0], std::chrono::seconds(180));
  const json* call = event_of("tool_call", "bash");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ((*call)["args"]["command"], "node " + script.string() + " " + page_.string());
  EXPECT_EQ((*call)["phase"], "standalone_fast_path_verify");
  const json* result = event_of("tool_result", "bash");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ((*result)["exit_code"], 1);
  EXPECT_TRUE(render_canvas_.empty()) << "a plain page gets no game gates";
  ASSERT_FALSE(labels().empty());
  EXPECT_EQ(labels()[0], "Writing a task-local Playwright verifier (attempt 1)...");
}

TEST_F(BrowserVerifier, TheOutcomesOfTheRun) {
  struct Case {
    const char* name;
    VerifierScriptRun ran;
    VerdictKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a pass with output",
       {.status = VerifierScriptRun::Status::ran, .exit_code = 0, .out = "{\"ok\":true}"},
       VerdictKind::passed,
       "{\"ok\":true}"},
      {"a silent pass",
       {.status = VerifierScriptRun::Status::ran, .exit_code = 0},
       VerdictKind::passed,
       "local verifier passed"},
      {"a silent failure",
       {.status = VerifierScriptRun::Status::ran, .exit_code = 1},
       VerdictKind::failed,
       "local verifier exited with status 1"},
      {"a time-out",
       {.status = VerifierScriptRun::Status::timed_out},
       VerdictKind::no_verdict,
       "the local verifier gave no verdict within 180s"},
      {"node could not run it",
       {.status = VerifierScriptRun::Status::not_run, .reason = "no sandbox"},
       VerdictKind::not_run,
       "could not run local verifier with node: no sandbox"},
  };
  for (const auto& c : cases) {
    replies_ = {kVerifyScript};
    ran_ = c.ran;
    const BrowserVerifierOutcome outcome = verify();
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.text, c.text) << c.name;
  }
}

TEST_F(BrowserVerifier, TwoUnusableTestsFallBackToTheBuiltInSmokeCheck) {
  replies_ = {"ok", std::string(9500, 'x')};
  BrowserVerifierOutcome outcome = verify();
  EXPECT_EQ(outcome.kind, VerdictKind::passed);
  EXPECT_EQ(outcome.text,
            "built-in browser smoke verifier passed: page loaded and no uncaught JS errors were observed");
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[1]["options"]["temperature"], 0.05);
  EXPECT_EQ(requests_[1]["options"]["num_predict"], 3072);
  EXPECT_NE(user_text(1).find("incomplete or not plain source"), std::string::npos);
  EXPECT_TRUE(runs_.empty()) << "nothing the model wrote ran";
  EXPECT_FALSE(fs::exists(page_.parent_path() / "verify.mjs"));
  EXPECT_EQ(labels().back(),
            "Model could not produce a compact verifier; running deterministic browser smoke verifier.");

  replies_ = {"ok", "ok"};
  render_failure_ = "JS errors on load: ReferenceError: total is not defined";
  outcome = verify();
  EXPECT_EQ(outcome.kind, VerdictKind::failed);
  EXPECT_EQ(outcome.text,
            "built-in browser smoke verifier failed: JS errors on load: ReferenceError: total is not "
            "defined");
}

TEST_F(BrowserVerifier, AGameThatPassesItsTestStillPassesTheDeterministicGates) {
  request_.is_game = true;
  request_.task = "a voxel game where you break and place blocks";
  replies_ = {kVerifyScript};
  render_failure_ = "blank page: the canvas stayed black";
  BrowserVerifierOutcome outcome = verify();
  EXPECT_EQ(outcome.kind, VerdictKind::failed);
  EXPECT_EQ(
      outcome.text,
      "deterministic game gate failed after model-authored verifier passed: blank page: the canvas stayed "
      "black");
  ASSERT_EQ(render_canvas_.size(), 1u);
  EXPECT_TRUE(render_canvas_[0]) << "a game's render gate expects its canvas";
  EXPECT_EQ(limits_.back(), std::chrono::seconds(600));
  EXPECT_NE(user_text(0).find("with at most 8 concise assertions"), std::string::npos);

  replies_ = {kVerifyScript};
  render_failure_.reset();
  play_failure_ = "instant_terminal: game over at 0 ms";
  outcome = verify();
  EXPECT_EQ(
      outcome.text,
      "deterministic game gate failed after model-authored verifier passed: instant_terminal: game over at "
      "0 ms");

  // No usable test: the enforced play check stands in.
  replies_ = {"no", "no"};
  play_failure_.reset();
  outcome = verify();
  EXPECT_EQ(outcome.kind, VerdictKind::passed);
  EXPECT_TRUE(outcome.text.starts_with("built-in deterministic gameplay verifier passed")) << outcome.text;
}

// A task the run's read says makes a game gets the game gates, though the caller did not call the
// page a game; its time limit stays the page's own.
TEST_F(BrowserVerifier, ATaskThatMakesAGameGetsTheGameGates) {
  request_.makes_game = true;
  replies_ = {kVerifyScript};
  play_failure_ = "no_input_effect: keys changed nothing";
  const BrowserVerifierOutcome outcome = verify();
  EXPECT_EQ(outcome.kind, VerdictKind::failed);
  EXPECT_EQ(
      outcome.text,
      "deterministic game gate failed after model-authored verifier passed: no_input_effect: keys changed "
      "nothing");
  EXPECT_EQ(render_canvas_, std::vector<bool>{true});
  EXPECT_EQ(limits_.back(), std::chrono::seconds(180));
  EXPECT_NE(user_text(0).find("This is a game"), std::string::npos);
}

TEST_F(BrowserVerifier, AFailedModelCallIsNoVerdictOnThePage) {
  const BrowserVerifierOutcome outcome = verify();
  EXPECT_EQ(outcome.kind, VerdictKind::not_run);
  EXPECT_EQ(outcome.text, "local verifier model call failed: the lane is down");
  EXPECT_EQ(requests_.size(), 1u) << "no second attempt after a failed call";
  EXPECT_TRUE(runs_.empty());
}

}  // namespace
}  // namespace sivo::operator_::builder
