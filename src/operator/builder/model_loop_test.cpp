// The model-directed build loop's own texts: the numbered read view and its range cut, the first
// clause of a verifier failure, the write bodies left out of later requests, the verify trace, the
// loop's limits and switches, the local references a page lacks, and the prompt pieces.
#include "operator/builder/model_loop.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/time.h"
#include "core/whole_file.h"
#include "operator/builder/build_prompt_pieces.h"
#include "operator/builder/model_loop_tools.h"
#include "operator/testing/scripted_kernel_ports.h"

namespace sivo::operator_::builder {
namespace {

using nlohmann::json;
using sivo::MapEnv;

std::string lines_text(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(ModelLoopRead, ViewShowsTheAskedRangeAndCutsAtWholeLinesWithWhereToReadOn) {
  const std::string text = lines_text(10);
  struct Case {
    uint64_t first, last;
    size_t limit;
    std::string expected;
  } cases[] = {
      {3, 4, 1000, "   3: line 3\n   4: line 4"},
      {9, 0, 1000, "   9: line 9\n  10: line 10"},
      {0, 2, 1000, "   1: line 1\n   2: line 2"},
      {8, 99, 1000, "   8: line 8\n   9: line 9\n  10: line 10"},
      // 12 bytes a row: two rows and their line feed fit 26 bytes, the third does not.
      {1, 0, 26,
       "   1: line 1\n   2: line 2\n[lines 1-2 of 10 shown; call read_file with first_line=3 to read on]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(numbered_lines_view(text, c.first, c.last, c.limit), c.expected) << c.first << ".." << c.last;
}

TEST(ModelLoopRead, AFirstLineTooLongForTheLimitIsStillShownWhole) {
  const std::string row(100, 'x');
  EXPECT_EQ(numbered_lines_view(row + "\nb\n", 1, 0, 10),
            "   1: " + row + "\n[lines 1-1 of 2 shown; call read_file with first_line=2 to read on]");
}

TEST(ModelLoopVerify, FirstFailureClauseKeepsTheDecisiveClause) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"button does nothing ; detail after", "button does nothing"},
      {"  canvas blank; profile(fast) more", "canvas blank"},
      {"uncaught error;;", "uncaught error"},
      {" ; ", ";"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_failure_clause(c.in), c.out) << c.in;
}

TEST(ModelLoopVerify, TraceCarriesStatusDetailAndWarnings) {
  struct Case {
    const char* output;
    const char* status;
    const char* detail;
    size_t warnings;
  } cases[] = {
      {"PASS: render clean; warnings: a | b", "PASS", "render clean; warnings: a | b", 2},
      {"FAIL: run_and_verify criterion failed: x", "FAIL", "run_and_verify criterion failed: x", 0},
      {"ERROR: no page", "ERROR", "no page", 0},
      {"odd text", "UNKNOWN", "odd text", 0},
  };
  for (const auto& c : cases) {
    const json t = verify_trace(7, c.output);
    EXPECT_EQ(t["status"], c.status) << c.output;
    EXPECT_EQ(t["detail"], c.detail) << c.output;
    EXPECT_EQ(t["warning_count"], c.warnings) << c.output;
    EXPECT_EQ(t["turn"], 7);
    EXPECT_EQ(t["scope"], "model_directed_build_loop");
  }
}

TEST(ModelLoopHistory, WriteBodiesAreReplacedByANoteAndOtherCallsKeepTheirInput) {
  const std::string page = "<!doctype html><html><body>SECRET-PAGE-BODY</body></html>";
  json messages = json::array(
      {{{"role", "user"}, {"content", "Task"}},
       {{"role", "assistant"},
        {"content",
         json::array({{{"type", "text"}, {"text", "<tool_call>{\"args\":\"" + page + "\"}</tool_call>"}},
                      {{"type", "text"}, {"text", "I will write the page."}},
                      {{"type", "tool_use"},
                       {"id", "a"},
                       {"name", "write_file"},
                       {"input", {{"path", "index.html"}, {"content", page}}}},
                      {{"type", "tool_use"},
                       {"id", "b"},
                       {"name", "str_replace"},
                       {"input", {{"old_string", "x"}, {"new_string", "y"}}}}})}}});
  elide_written_bodies(messages);
  const std::string dumped = messages.dump();
  EXPECT_EQ(dumped.find("SECRET-PAGE-BODY"), std::string::npos) << dumped;
  EXPECT_EQ(messages[1]["content"][0]["text"], "I will write the page.");
  EXPECT_EQ(messages[1]["content"][1]["input"]["content"],
            "[written earlier: " + std::to_string(page.size()) +
                " bytes to index.html; the file on disk holds them - read_file shows the current text]");
  EXPECT_EQ(messages[1]["content"][2]["input"]["new_string"], "y");
  const json once = messages;
  elide_written_bodies(messages);
  EXPECT_EQ(messages, once);
}

TEST(ModelLoopSettings, TurnsWallClockAttemptsAndTheToolLoopSwitch) {
  struct Case {
    MapEnv env;
    uint32_t turns;
    int64_t wall;
    uint32_t attempts;
  } cases[] = {
      {MapEnv{}, 40, 1800, 3},
      {MapEnv{{"SIVO_BUILD_MAX_TURNS", " 12 "}}, 12, 1800, 3},
      {MapEnv{{"SIVO_BUILD_MAX_TURNS", "0"}}, 40, 1800, 3},
      {MapEnv{{"SIVO_BUILD_MAX_TURNS", "-3"}}, 40, 1800, 3},
      {MapEnv{{"SIVO_BUILD_MAX_TURNS", "+7"}}, 7, 1800, 3},
      {MapEnv{{"SIVO_BUILD_MAX_TURNS", "abc"}}, 40, 1800, 3},
      {MapEnv{{"SIVO_BUILD_MAX_TURNS", "99999999999"}}, 100000, 1800, 3},
      {MapEnv{{"SIVO_BUILD_LOOP_WALL_SECS", "60"}, {"SIVO_BUILD_BEST_OF_N", "0"}}, 40, 60, 1},
      {MapEnv{{"SIVO_BUILD_BEST_OF_N", "9"}}, 40, 1800, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turns * 1000 + c.wall);
    const ModelLoopLimits l = read_model_loop_limits(c.env);
    EXPECT_EQ(l.max_turns, c.turns);
    EXPECT_EQ(l.wall.count(), c.wall);
    EXPECT_EQ(l.attempts, c.attempts);
  }
  EXPECT_TRUE(tool_loop_enabled(MapEnv{}));
  EXPECT_TRUE(tool_loop_enabled(MapEnv{{"SIVO_TOOL_LOOP", "2"}}));
  for (const char* off : {"0", "false", "No", " OFF ", "Disabled"})
    EXPECT_FALSE(tool_loop_enabled(MapEnv{{"SIVO_TOOL_LOOP", off}})) << off;
}

TEST(ModelLoopVerify, MissingReferencesAreTheLocalOnesWithoutAFile) {
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "app.js") << "1";
  const std::string page =
      "<script src=\"app.js\"></script><script src=\"assets/game.js\"></script>"
      "<img src=\"images/hero.png\"><a href=\"#top\">t</a><link href=\"https://cdn.example/x.css\">"
      "<img src=\"data:image/png;base64,AA\"><a href=\"about.html?x=1\">a</a>";
  EXPECT_EQ(missing_local_references(page, dir.path() / "index.html"),
            (std::vector<std::string>{"assets/game.js", "images/hero.png", "about.html?x=1"}));
}

TEST(BuildPromptPieces, GameRequirementsFollowTheKindOfGame) {
  PromptPieceFlags combat{
      .three_d = true, .three_d_game = true, .combat = true, .game = true, .browser_build = true};
  PromptPieceFlags world = combat;
  world.combat = false;
  PromptPieceFlags plain{
      .game = true, .verified_2d = true, .browser_build = true, .self_test_hooks = "HOOKS"};
  EXPECT_TRUE(compose_build_prompt_pieces(combat).game_requirements.starts_with(
      " GAME REQUIREMENTS: make it genuinely playable with a requestAnimationFrame loop"));
  EXPECT_NE(compose_build_prompt_pieces(world).game_requirements.find("PerspectiveCamera"),
            std::string::npos);
  const BuildPromptPieces p = compose_build_prompt_pieces(plain);
  EXPECT_NE(p.game_requirements.find("VERIFIED 2D GAME PRIMITIVES"), std::string::npos);
  EXPECT_TRUE(p.three_d_rules.empty());
  EXPECT_NE(p.behaviour_line.find("visible controls must be wired to real behavior"), std::string::npos);
  EXPECT_NE(p.behaviour_line.find("HOOKS STATEFUL CONTRACT INVITATION"), std::string::npos);
  EXPECT_EQ(
      compose_build_prompt_pieces({}).behaviour_line,
      " Wire any visible controls to real DOM/browser effects. Do not leave dead buttons or placeholder UI.");
  EXPECT_NE(compose_build_prompt_pieces({.three_d = true}).three_d_rules.find("0.149.0"), std::string::npos);
}

TEST(BuildPromptPieces, FailureHintsAndDirectivesFollowTheFailure) {
  EXPECT_EQ(gameplay_failure_hints(""),
            "1. make the concrete verifier failure false while preserving render and existing behavior.");
  const std::string two = gameplay_failure_hints("instant_terminal then KO");
  EXPECT_TRUE(two.starts_with("1. do not enter gameOver/terminal immediately")) << two;
  EXPECT_NE(two.find("\n2. repeated player attacks must reach a terminal"), std::string::npos) << two;
  EXPECT_NE(gameplay_failure_hints("error in php").find("triggerPlayerAttack()"), std::string::npos);
  const std::string d = runtime_failure_directives("Player Health Never Dropped");
  EXPECT_TRUE(d.starts_with("Autonomous-opponent failure")) << d;
  EXPECT_EQ(d.find("1."), std::string::npos);
  EXPECT_TRUE(runtime_failure_directives("zzz").starts_with("No extra deterministic repair directive"));
}

TEST(BuildPromptPieces, DeclarationSpanRunsFromTheKeywordToTheClosingLine) {
  const std::string s = "let a = 1;\nfunction f() {\n  if (x) {\n    y();\n  }\n}\nf();\n";
  const auto span = enclosing_declaration_span(s, s.find("y()"));
  ASSERT_TRUE(span);
  EXPECT_EQ(s.substr(span->first, span->second - span->first),
            "function f() {\n  if (x) {\n    y();\n  }\n}\n");
  EXPECT_FALSE(enclosing_declaration_span("const a = 1;\nconst b = 2;\n", 15));
  EXPECT_FALSE(enclosing_declaration_span("function f() {\n  open(", 16));
  // The declaration found before the offset closes before it: no span, rather than one that
  // does not hold the offset.
  const std::string closed = "let z;\nfunction a() {\n}\nrun({ fast: true });\n";
  EXPECT_FALSE(enclosing_declaration_span(closed, closed.find("run(")));
}

}  // namespace
}  // namespace sivo::operator_::builder

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;

json call_reply(std::vector<std::pair<std::string, json>> calls) {
  json out = json::array();
  for (size_t i = 0; i < calls.size(); ++i)
    out.push_back({{"id", "c" + std::to_string(i)},
                   {"type", "function"},
                   {"function", {{"name", calls[i].first}, {"arguments", calls[i].second.dump()}}}});
  return {{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", out}}}};
}

std::string plain_page() {
  std::string page = "<!doctype html>\n<html>\n<head><title>Notes</title></head>\n<body>\n";
  for (int i = 0; i < 20; ++i) page += "<p>Paragraph " + std::to_string(i) + " of the notes page.</p>\n";
  return page + "</body>\n</html>\n";
}

// The render check's verdict, the same on every call.
class FixedRender final : public BrowserChecks {
 public:
  explicit FixedRender(CheckResult verdict, std::vector<std::string> judged = {})
      : verdict_(std::move(verdict)), judged_(std::move(judged)) {}
  bool has(WebCheck) const override { return true; }
  boost::asio::awaitable<CheckResult> render(fs::path, bool, bool, std::string, std::string,
                                             std::shared_ptr<CancelToken>) const override {
    co_return verdict_;
  }
  boost::asio::awaitable<std::vector<std::string>> judge_visual_quality(std::optional<fs::path>) const override {
    co_return judged_;
  }

 private:
  CheckResult verdict_;
  std::vector<std::string> judged_;
};

class KeptRecords final : public kernel::RunRecords {
 public:
  void store_event(const json& event) override { events.push_back(event); }
  // The rich report the run rendered its closing answer from, kept under that answer.
  std::optional<json> kept_final_report(const std::string& answer) override {
    return answer == kept_answer ? kept_report : std::nullopt;
  }
  std::vector<json> events;
  std::string kept_answer;
  std::optional<json> kept_report;
};

// One attempt with a model that answers each request with the next reply (the last again when
// they run out) and an executor that writes what it is given.
struct LoopRig {
  sivo::testing::TempDir dir;
  MapEnv env;
  ManualClock clock;
  kernel::KernelPorts ports;
  std::shared_ptr<KeptRecords> records = std::make_shared<KeptRecords>();
  std::vector<json> replies;
  std::vector<json> bodies;
  std::vector<std::string> executed;
  std::chrono::seconds per_call{0};
  std::vector<std::string> judged;  // the visual judge's warnings on every page
  std::shared_ptr<RunContext> run_context = make_run_context(1, "notes");

  ModelLoopOutcome run(CheckResult render, bool game = false) {
    testing::KernelScript& s = testing::script_kernel_ports(ports);
    ports.env = &env;
    ports.clock = &clock;
    ports.records = records;
    s.call_model = [this](json body) -> boost::asio::awaitable<Result<json>> {
      bodies.push_back(body);
      clock.advance(per_call);
      co_return replies[std::min(bodies.size() - 1, replies.size() - 1)];
    };
    s.execute_tool = [this](std::shared_ptr<RunContext>, std::string tool,
                            json args) -> boost::asio::awaitable<std::string> {
      executed.push_back(tool);
      if (tool != "write_file") co_return "fetched";
      std::ofstream(args["path"].get<std::string>()) << args["content"].get<std::string>();
      co_return "written";
    };
    ModelLoopPorts loop{ports, std::make_shared<const FixedRender>(std::move(render), judged), {}};
    return sivo::testing::run_awaitable(
        run_model_directed_build_loop(loop, {.run = run_context,
                                             .model = "m",
                                             .request = "a notes page",
                                             .target = dir.path() / "index.html",
                                             .game = game}));
  }
  std::vector<std::string> finished() const {
    std::vector<std::string> out;
    for (const auto& e : records->events)
      if (e.value("type", "") == "op_run_finished") out.push_back(e.value("status", ""));
    return out;
  }
};

TEST(ModelLoopRun, TheSameVerifyFailureEightTimesInARowStopsTheAttemptOnTheEighth) {
  LoopRig rig;
  rig.replies = {call_reply({{"write_file", {{"content", plain_page()}}}}),
                 call_reply({{"run_and_verify", json::object()}})};
  const ModelLoopOutcome out = rig.run(CheckResult::fail("the page stays blank"));
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_TRUE(
      out.text.starts_with("MODEL_DIRECTED_BUILD_INCOMPLETE: did not converge because the same "
                           "run_and_verify failure repeated 8 times; last run_and_verify failure: "
                           "run_and_verify criterion failed: browser render verification did not pass: "
                           "the page stays blank"))
      << out.text;
  EXPECT_EQ(out.turns, 9u);
  EXPECT_EQ(rig.finished(), std::vector<std::string>{"incomplete"});
  EXPECT_EQ(rig.bodies[0]["tool_choice"], json({{"type", "tool"}, {"name", "write_file"}}));
  EXPECT_EQ(rig.bodies[1]["tool_choice"], json({{"type", "any"}}));
}

TEST(ModelLoopRun, APageLinkingAScriptNobodyMakesStopsAfterFourFailuresOfIt) {
  LoopRig rig;
  std::string page = plain_page();
  page.insert(page.find("</body>"), "<script src=\"assets/app.js\"></script>\n");
  rig.replies = {call_reply({{"write_file", {{"content", page}}}}),
                 call_reply({{"run_and_verify", json::object()}})};
  const ModelLoopOutcome out = rig.run(CheckResult::pass());
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_TRUE(
      out.text.starts_with("MODEL_DIRECTED_BUILD_INCOMPLETE: the page links a local asset that does not "
                           "exist, and re-editing the page did not create it after 4 verify failures;"))
      << out.text;
  EXPECT_NE(out.text.find("local asset reference missing or 404: assets/app.js"), std::string::npos)
      << out.text;
  EXPECT_EQ(out.turns, 5u);
}

// A gameplay or interaction checker that cannot run has played nothing: the attempt never ends as
// done on it; the repeated "could not be checked" failure ends it incomplete.
TEST(ModelLoopRun, ACheckerThatCannotRunIsNeverAPass) {
  struct Case {
    bool game;
    std::string extra;
    std::string_view said;
  };
  const std::vector<Case> cases{
      {true, "", "gameplay could not be checked: this node has no such browser check"},
      {false, "<button onclick=\"window.__sivoContract.go()\">Go</button>\n",
       "declared interactions could not be checked: this node has no such browser check"}};
  for (const Case& c : cases) {
    LoopRig rig;
    std::string page = plain_page();
    page.insert(page.find("</body>"), c.extra);
    rig.replies = {call_reply({{"write_file", {{"content", page}}}}),
                   call_reply({{"run_and_verify", json::object()}})};
    const ModelLoopOutcome out = rig.run(CheckResult::pass(), c.game);
    EXPECT_EQ(out.status, "incomplete") << c.said;
    EXPECT_NE(out.text.find(std::string("run_and_verify criterion failed: ") + std::string(c.said)),
              std::string::npos)
        << out.text;
    EXPECT_EQ(rig.finished(), std::vector<std::string>{"incomplete"});
  }
}

TEST(ModelLoopRun, AnAttemptPastItsWallClockEndsAtTheNextTurnStart) {
  LoopRig rig;
  rig.env.set("SIVO_BUILD_LOOP_WALL_SECS", "60");
  rig.per_call = std::chrono::seconds(61);
  rig.replies = {call_reply({{"write_file", {{"content", plain_page()}}}})};
  const ModelLoopOutcome out = rig.run(CheckResult::pass());
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_TRUE(
      out.text.starts_with("MODEL_DIRECTED_BUILD_INCOMPLETE: did not converge within the build's 60 s "
                           "wall clock (1 turns)"))
      << out.text;
  EXPECT_EQ(rig.bodies.size(), 1u);
}

TEST(ModelLoopRun, APassEndsTheReplyAndTheCallsAfterItAreNotRun) {
  LoopRig rig;
  rig.replies = {call_reply({{"write_file", {{"content", plain_page()}}},
                             {"run_and_verify", json::object()},
                             {"write_file", {{"path", "other.html"}, {"content", plain_page()}}}})};
  const ModelLoopOutcome out = rig.run(CheckResult::pass());
  EXPECT_EQ(out.status, "done");
  EXPECT_EQ(rig.executed, std::vector<std::string>{"write_file"});
  EXPECT_FALSE(fs::exists(rig.dir.path() / "other.html"));
  // System, task, the assistant turn and its results.
  EXPECT_EQ(out.text, "Built index.html with the model-directed conversational build loop (" +
                          std::to_string(plain_page().size()) +
                          " bytes; run_and_verify PASS; 4 conversation message(s)).");
  EXPECT_EQ(out.changed_files, std::vector<std::string>{(rig.dir.path() / "index.html").string()});
}

TEST(ModelLoopRun, TheVisualJudgesAdviceIsAWarningOfThePassAndOneEventOfItsPhase) {
  LoopRig rig;
  rig.run_context->events = std::make_shared<RunEventSender>(4096);
  rig.judged = {"visual_quality: cramped header", "visual_quality: low contrast"};
  rig.replies = {call_reply({{"write_file", {{"content", plain_page()}}}, {"run_and_verify", json::object()}})};
  EXPECT_EQ(rig.run(CheckResult::pass()).status, "done");
  std::vector<json> judged;
  for (const json& e : rig.run_context->events->drain())
    if (e.value("tool", "") == "visual_quality_judge") judged.push_back(e);
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_EQ(judged[0]["phase"], "run_and_verify");
  EXPECT_EQ(judged[0]["status"], "PASS_WITH_WARNINGS");
  EXPECT_EQ(judged[0]["warnings"], json(rig.judged));
  // A page the judge finds clean sends no such event.
  LoopRig clean;
  clean.run_context->events = std::make_shared<RunEventSender>(4096);
  clean.replies = rig.replies;
  EXPECT_EQ(clean.run(CheckResult::pass()).status, "done");
  for (const json& e : clean.run_context->events->drain()) EXPECT_NE(e.value("tool", ""), "visual_quality_judge");
}

TEST(ModelLoopRun, ARefusedModelCallEndsTheAttemptAndSaysAnotherWouldMeetItAgain) {
  struct Case {
    const char* error;
    bool refused;
  } cases[] = {{"HTTP 401: invalid api key", true},
               {"the model lane refused the request (400)", true},
               {"HTTP 503: the lane is loading", false}};
  for (const auto& c : cases) {
    LoopRig rig;
    rig.env.set("SIVO_OPERATOR_MODEL_RETRY_BACKOFF_MS", "1");
    kernel::KernelPorts& ports = rig.ports;
    ports.env = &rig.env;
    ports.clock = &rig.clock;
    ports.records = rig.records;
    testing::script_kernel_ports(ports).call_model = [&c](json) -> boost::asio::awaitable<Result<json>> {
      co_return fail(c.error);
    };
    ModelLoopPorts loop{ports, std::make_shared<const FixedRender>(CheckResult::pass()), {}};
    const ModelLoopOutcome out = sivo::testing::run_awaitable(
        run_model_directed_build_loop(loop, {.run = make_run_context(1, "notes"),
                                             .model = "m",
                                             .request = "a notes page",
                                             .target = rig.dir.path() / "index.html"}));
    EXPECT_EQ(out.status, "error") << c.error;
    EXPECT_EQ(out.text, std::string("model-directed build tool-loop call failed: ") + c.error);
    EXPECT_EQ(out.model_refused, c.refused) << c.error;
    EXPECT_EQ(rig.finished(), std::vector<std::string>{"error"});
  }
}

}  // namespace
}  // namespace sivo::operator_::builder

namespace sivo::operator_::builder {
namespace {

// The build-loop executor around an operator executor stand-in that writes what it is given.
struct ToolRig {
  sivo::testing::TempDir dir;
  kernel::KernelPorts ports;
  std::vector<std::string> written;
  std::vector<std::string> executed;
  std::shared_ptr<RunContext> run = make_run_context(1, "notes");

  std::string call(const std::string& name, json args) {
    testing::KernelScript& s = testing::script_kernel_ports(ports);
    s.execute_tool = [this](std::shared_ptr<RunContext>, std::string tool,
                            json a) -> boost::asio::awaitable<std::string> {
      executed.push_back(tool);
      if (tool == "write_file")
        std::ofstream(a["path"].get<std::string>()) << a["content"].get<std::string>();
      co_return "answered";
    };
    const BuildToolContext ctx{.run = run,
                               .request = "a notes page",
                               .entry = dir.path() / "index.html",
                               .written = &written,
                               .tools = ports.tools.get(),
                               .checks = std::make_shared<const FixedRender>(CheckResult::pass())};
    return sivo::testing::run_awaitable(execute_build_loop_tool(ctx, {"c1", name, std::move(args)}));
  }
};

std::string page_of(size_t trimmed_bytes) {
  const std::string head = "<!doctype html><html><body><p>";
  const std::string tail = "</p></body></html>";
  return head + std::string(trimmed_bytes - head.size() - tail.size(), 'x') + tail + "\n\n";
}

TEST(ModelLoopTools, WriteFileChecksTheContentBeforeTheOneWriteRoad) {
  struct Case {
    const char* path;
    std::string content;
    const char* starts;
    bool written;
  } cases[] = {
      {"index.html", " \n\n ", "ERROR: write_file received EMPTY 'content'", false},
      {"index.html", page_of(511), "ERROR: complete index.html is too small/incomplete", false},
      {"index.html", page_of(512), "OK: wrote complete index.html (514 bytes)", true},
      {"index.html", page_of(600) + "<tool_call>", "ERROR: content contains tool-call text", false},
      {"data.json", "{", "ERROR: JSON syntax check failed before writing data.json: ", false},
      {"data.json", R"({"a":1})", "OK: wrote complete data.json", true},
      {"logo.svg", "<g></g>", "ERROR: SVG file logo.svg must contain an <svg> element.", false},
      {"notes.txt", "some text", "OK: wrote complete notes.txt", true},
      {"../outside.html", page_of(600), "ERROR: ", false},
      {"big.txt", std::string(220001, 'a'), "ERROR: refusing 220001 byte big.txt; cap is 220000 bytes.",
       false},
      {"cap.txt", std::string(220000, 'a'), "OK: wrote complete cap.txt (220000 bytes)", true},
  };
  for (const auto& c : cases) {
    ToolRig rig;
    const std::string out = rig.call("write_file", {{"path", c.path}, {"content", c.content}});
    EXPECT_TRUE(out.starts_with(c.starts)) << c.path << ": " << out.substr(0, 200);
    EXPECT_EQ(rig.executed.size(), c.written ? 1u : 0u) << c.path;
    EXPECT_EQ(rig.written.size(), c.written ? 1u : 0u) << c.path;
  }
}

TEST(ModelLoopTools, AWriteTheExecutorDidNotMakeIsReportedNotClaimed) {
  ToolRig rig;
  testing::KernelScript& s = testing::script_kernel_ports(rig.ports);
  (void)s;
  const BuildToolContext ctx{.run = rig.run,
                             .entry = rig.dir.path() / "index.html",
                             .written = &rig.written,
                             .tools = rig.ports.tools.get(),
                             .checks = std::make_shared<const FixedRender>(CheckResult::pass())};
  testing::script_kernel_ports(rig.ports).execute_tool = [](std::shared_ptr<RunContext>, std::string,
                                                            json) -> boost::asio::awaitable<std::string> {
    co_return "[write_file] BLOCKED by Sivo security guard: not here";
  };
  const std::string out = sivo::testing::run_awaitable(execute_build_loop_tool(
      ctx, {"c1", "write_file", {{"path", "index.html"}, {"content", page_of(600)}}}));
  EXPECT_EQ(out, "ERROR: could not write index.html: [write_file] BLOCKED by Sivo security guard: not here");
  EXPECT_TRUE(rig.written.empty());
}

TEST(ModelLoopTools, ReadsEditsAndOtherToolsAnswerWithTheirStatusWord) {
  ToolRig rig;
  EXPECT_TRUE(rig.call("read_file", {{"path", "index.html"}})
                  .starts_with("NOT_CREATED_YET: index.html does not exist"));
  std::ofstream(rig.dir.path() / "blank.html") << "  \n";
  EXPECT_TRUE(
      rig.call("read_file", {{"path", "blank.html"}}).starts_with("NOT_WRITTEN_YET: blank.html exists"));
  // A text file's name over a picture's bytes.
  std::ofstream(rig.dir.path() / "shot.txt")
      << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(4, '\0') << "IHDR";
  const std::string binary = rig.call("read_file", {{"path", "shot.txt"}});
  EXPECT_TRUE(binary.starts_with("BINARY: shot.txt is 16 bytes of PNG image;")) << binary;
  // 16 bytes fill 47 of the 48 columns, then two blanks.
  EXPECT_NE(binary.find("00000000  89 50 4e 47 0d 0a 1a 0a 00 00 00 00 49 48 44 52   "
                        ".PNG........IHDR\nPrintable strings:\n  IHDR\n"),
            std::string::npos)
      << binary;
  std::ofstream(rig.dir.path() / "notes.txt") << "one\ntwo\nthree\n";
  EXPECT_EQ(rig.call("read_file", {{"path", "notes.txt"}, {"first_line", 2}, {"last_line", 2}}),
            "OK: current notes.txt (14 bytes, copy old_string without line numbers):\n   2: two");
  EXPECT_TRUE(rig.call("replace_lines", {{"path", "notes.txt"}, {"first_line", 1}, {"content", " "}})
                  .starts_with("ERROR: replace_lines needs non-empty 'content'."));
  EXPECT_TRUE(rig.executed.empty());
  EXPECT_TRUE(rig.call("delete_lines", {{"path", "notes.txt"}, {"first_line", 2}, {"last_line", 2}})
                  .starts_with("OK: delete lines 2..2 in notes.txt (14 -> 10 bytes)."));
  EXPECT_EQ(read_whole_file(rig.dir.path() / "notes.txt"), "one\nthree\n");
  EXPECT_TRUE(
      rig.call("str_replace", {{"path", "notes.txt"}, {"old_string", "three"}, {"new_string", "3"}})
          .starts_with("OK: str_replace applied to notes.txt with exact-unique match (10 -> 6 bytes)."));
  EXPECT_TRUE(rig.call("browser_screenshot", json::object()).starts_with("NOTE: inspection is automatic"));
  for (const char* name : {"watch_video", "task_complete"}) {
    const std::string refused = rig.call(name, json::object());
    EXPECT_EQ(refused,
              "ERROR: Unknown tool `" + std::string(name) +
                  "`. Use only write_file, read_file, str_replace, replace_lines, insert_after_line, "
                  "delete_lines, generate_image, generate_video, drive_studio_app, web_search, web_fetch, "
                  "or run_and_verify.");
  }
  rig.run->cancel();
  EXPECT_EQ(rig.call("read_file", {{"path", "notes.txt"}}),
            "[read_file] NOT RUN: this run was cancelled before the tool was dispatched.");
}

TEST(ModelLoopRun, TraceRecordsMaskSecretsByTheirKeyNamesAtAnyDepth) {
  LoopRig rig;
  rig.replies = {
      call_reply({{"write_file", {{"content", plain_page()}}}}),
      call_reply(
          {{"web_fetch",
            {{"url", "https://example.com"},
             {"options", {{"headers", {{"password", "hunter2-secret"}, {"token", "tok-abcdef123"}}}}}}}}),
      call_reply({{"run_and_verify", json::object()}})};
  const ModelLoopOutcome out = rig.run(CheckResult::pass());
  ASSERT_EQ(out.status, "done") << out.text;
  const std::string stored = json(rig.records->events).dump();
  EXPECT_EQ(stored.find("hunter2-secret"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("tok-abcdef123"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"tool\":\"web_fetch\""), std::string::npos) << stored;
}

}  // namespace
}  // namespace sivo::operator_::builder

namespace sivo::operator_::builder {
namespace {

// The run-finished record carries the report kept for its closing words when the run rendered
// them from one, else a report composed from the loop's own data.
TEST(ModelLoopRun, TheRunFinishedRecordCarriesTheReportKeptForItsSummary) {
  for (const bool kept : {true, false}) {
    LoopRig rig;
    rig.replies = {call_reply({{"write_file", {{"content", plain_page()}}}, {"run_and_verify", json::object()}})};
    rig.records->kept_answer = "Built index.html with the model-directed conversational build loop (" +
                               std::to_string(plain_page().size()) +
                               " bytes; run_and_verify PASS; 4 conversation message(s)).";
    if (!kept) rig.records->kept_answer += " (another answer)";
    rig.records->kept_report = json{{"headline", "kept for the answer"}, {"verification", json::array()}};
    const ModelLoopOutcome out = rig.run(CheckResult::pass());
    ASSERT_EQ(out.status, "done");
    json finished;
    for (const auto& e : rig.records->events)
      if (e.value("type", "") == "op_run_finished") finished = e;
    ASSERT_TRUE(finished.contains("final_report")) << finished;
    if (kept)
      EXPECT_EQ(finished["final_report"], *rig.records->kept_report);
    else
      EXPECT_NE(finished["final_report"].value("headline", ""), "kept for the answer") << finished["final_report"];
  }
}

}  // namespace
}  // namespace sivo::operator_::builder

namespace sivo::operator_::builder {
namespace {

// The system prompt tells the model what each studio makes, and the build's prompt pieces follow
// the fixed paragraph in their order; the first message's contract and asset sentences appear
// only when the pieces call for them.
TEST(ModelLoopPrompt, TheStudiosAreDescribedAndThePiecesJoinInOrder) {
  const BuildPromptPieces pieces{.asset_block = "\nAssets: assets/hero.png",
                                 .three_d_rules = "[3D]",
                                 .game_requirements = "[GAME]",
                                 .behaviour_line = "[STATEFUL CONTRACT INVITATION]",
                                 .js_runtime_rules = "[JS]"};
  const std::string system = model_loop_system_prompt("index.html", pieces);
  for (const char* said :
       {"3d-studio makes editable solids", "rigged GLB/GLTF assets", "world-lab makes terrain, rivers",
        "rigid-body physics, possession, player combat", "playable scenes. For booleans"})
    EXPECT_NE(system.find(said), std::string::npos) << said;
  EXPECT_TRUE(system.ends_with("small-model compatibility.[3D][GAME][STATEFUL CONTRACT INVITATION][JS]"))
      << system.substr(system.size() - 120);

  const std::string stateful = "include the __sivoContract/__sivoActions/__sivoState contract";
  const std::string assets = "Generated local image/video assets are already present";
  const std::string with = model_loop_first_message("a page", "out/index.html", "index.html", pieces);
  EXPECT_TRUE(with.starts_with("Task:\na page\nAssets: assets/hero.png\n\nEntry file: out/index.html")) << with;
  EXPECT_NE(with.find(stateful), std::string::npos);
  EXPECT_NE(with.find(assets), std::string::npos);
  const std::string without = model_loop_first_message(
      "a page", "out/index.html", "index.html", {.asset_block = " \n", .behaviour_line = "plain"});
  EXPECT_EQ(without.find(stateful), std::string::npos);
  EXPECT_EQ(without.find(assets), std::string::npos);
}

// A game whose verifier keeps finding only advisory play-test findings ships its page as done once
// the page is substantial: on the second such finding in the loop, or at the turn limit; a page
// of 400 bytes or less does not ship and the loop goes on to its other stops.
TEST(ModelLoopRun, AGameWithOnlyAdvisoryFindingsShipsASubstantialPage) {
  const std::string small = "<html><body><canvas></canvas></body></html>";
  struct Case {
    std::string page;
    const char* max_turns;
    std::string status;
    std::string said;
    uint32_t turns;
  };
  const std::vector<Case> cases{
      {plain_page(), nullptr, "done", "play-test: did not confirm sustained input-liveness after 2 playable builds", 3},
      {plain_page(), "2", "done", "play-test: did not confirm sustained input-liveness after 2 attempts", 2},
      {small, nullptr, "incomplete", "the same run_and_verify failure repeated 8 times", 9},
      {small, "2", "incomplete", "did not converge after 2 turns", 2}};
  for (const Case& c : cases) {
    LoopRig rig;
    if (c.max_turns) rig.env.set("SIVO_BUILD_MAX_TURNS", c.max_turns);
    rig.replies = {call_reply({{"write_file", {{"content", c.page}}}}),
                   call_reply({{"run_and_verify", json::object()}})};
    const ModelLoopOutcome out =
        rig.run(CheckResult::fail("input_liveness_unverified: the probe saw no state change"), true);
    EXPECT_EQ(out.status, c.status) << c.said;
    EXPECT_NE(out.text.find(c.said), std::string::npos) << out.text;
    EXPECT_EQ(out.turns, c.turns) << c.said;
    EXPECT_EQ(rig.finished(), std::vector<std::string>{c.status});
    if (c.status == "done") {
      EXPECT_TRUE(out.text.starts_with("index.html: written (" + std::to_string(c.page.size()) +
                                       " bytes), renders, runs in the browser and responds to input\n"))
          << out.text;
      EXPECT_TRUE(out.text.ends_with("\nshipped: the playable build")) << out.text;
      EXPECT_EQ(out.changed_files, std::vector<std::string>{(rig.dir.path() / "index.html").string()});
    }
  }
}

}  // namespace
}  // namespace sivo::operator_::builder

namespace sivo::operator_::builder {
namespace {

// An image, video or studio call of a build is placed beside its page, and its files join the
// build's files: the placed asset of a successful call, and the file a failed call's tool
// delivered at another path (which its answer does not name).
TEST(ModelLoopTools, FilesAMediaCallDeliveredJoinTheBuildsFiles) {
  struct Placing final : kernel::KernelTools {
    std::filesystem::path delivered;
    std::string answer;
    boost::asio::awaitable<std::string> execute_tool(std::shared_ptr<RunContext>, std::string,
                                                     json) override {
      co_return "unused";
    }
    boost::asio::awaitable<std::string> execute_build_media_tool(std::shared_ptr<RunContext> run, std::string,
                                                                 json, std::filesystem::path) override {
      std::ofstream(delivered) << "png";
      run->written_files.add(delivered.string());
      co_return answer;
    }
  };
  sivo::testing::TempDir dir;
  const std::string placed = (dir.path() / "images/hero.png").string();
  const std::string elsewhere = (dir.path() / "stray.png").string();
  std::filesystem::create_directories(dir.path() / "images");
  struct Case {
    std::string tool, delivered, answer;
  };
  const std::string model = (dir.path() / "models/cup.gltf").string();
  std::filesystem::create_directories(dir.path() / "models");
  const std::vector<Case> cases{
      {"generate_image", placed,
       "OK: generated real image asset.\nrelative_path: images/hero.png\nfile: " + placed + "\nUse it."},
      {"generate_image", elsewhere,
       "ERROR: generate_image did not create the expected artifact asset at images/hero.png (" + placed +
           "). Underlying result:\nsaved elsewhere"},
      // A studio drive is placed as the build's own: its models move beside the page.
      {"drive_studio_app", model,
       "OK: drove 3d-studio and relocated 1 studio artifact(s) into the build folder.\nrelative_path(s):\n  "
       "models/cup.gltf\n"}};
  for (const Case& c : cases) {
    Placing tools;
    tools.delivered = c.delivered;
    tools.answer = c.answer;
    std::vector<std::string> written;
    const BuildToolContext ctx{.run = make_run_context(1, "a page"),
                               .entry = dir.path() / "index.html",
                               .written = &written,
                               .tools = &tools,
                               .checks = std::make_shared<const FixedRender>(CheckResult::pass())};
    const std::string out = sivo::testing::run_awaitable(
        execute_build_loop_tool(ctx, {"c1", c.tool, {{"prompt", "a hero"}, {"app", "3d-studio"}}}));
    EXPECT_EQ(out, c.answer);
    EXPECT_EQ(written, std::vector<std::string>{c.delivered}) << c.delivered;
  }
}

}  // namespace
}  // namespace sivo::operator_::builder
