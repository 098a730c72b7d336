// A small model as the operator, through the built binary against a stand-in lane on the real
// wire. A code run that changes no file within its no-progress limit (the limit is a setting, set
// short here) ends there, its turn still being written cut, with a verdict that names how far it
// got and claims nothing. Each tool turn of a small model
// carries the JSON schema of one call of its tools, which the engine holds the reply to, and the
// call the reply is comes through as a call.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "code_task_node.h"
#include "counter_page.h"
#include "node_harness.h"
#include "operator/kernel/small_model_kit.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace code_task;
using nlohmann::json;

constexpr const char* kSmallModel = "scripted-1.7b";
constexpr const char* kStopped = "Stopped without progress: scripted-1.7b changed no file in 3 s (it got as far as the ";

// A no-progress limit of three seconds (the limits' floor lowered to allow it).
std::map<std::string, std::string> short_limit() {
  return {{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "3"}, {"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "1"}};
}

// The small model's lane for the fix: its starter breakdown, then the research turns given.
std::unique_ptr<Lane> small_lane(std::vector<json> research, std::vector<json> execute = {},
                                 const std::string& model = kSmallModel) {
  auto lane = std::make_unique<Lane>(model, std::vector<json>{Lane::turn({}, "{}")}, json::object());
  lane->add_phase(
      "about to start a task",
      {Lane::turn({}, R"({"understood":"add subtracts; make it add","plan":["read","fix","test"]})")});
  lane->add_phase(kResearchMarker, std::move(research));
  if (!execute.empty()) lane->add_phase(kExecuteMarker, std::move(execute));
  return lane;
}

// The run's recorded end: its status and its summary.
json finished_event(const CodeNode& n, int64_t conversation) {
  for (const auto& e : n.finished_events(conversation))
    if (e.value("type", "") == "op_run_finished") return e;
  return nullptr;
}

TEST(OperatorSmallModel, ACodeRunWhoseTurnWritesOnWithoutAChangeIsStoppedAtItsNoProgressLimit) {
  // The research turn a small model writes to the end of its allowance: a word every 100 ms for
  // far longer than the run may go without a change.
  auto lane = small_lane({Lane::turn({}, "RESEARCH COMPLETE\n- add subtracts")});
  lane->stream_turn_slowly(0, 100ms, 3000, kResearchMarker);
  CodeNode n(std::move(lane), short_limit());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  // Two source files named: no fix of one file, so the run takes the code road's research.
  const fs::path repo = make_repo(n.work.path());
  write(repo / "numbers.py", "def two():\n    return 2\n");
  const auto before = snapshot(repo);
  const auto started = n.start("small1", std::string(kTask) + " or numbers.py", repo, kSmallModel);
  ASSERT_EQ(started.first, 200) << started.second;
  ASSERT_TRUE(n.lane->wait_stream_started(60000ms)) << n.node->output();
  EXPECT_TRUE(n.lane->wait_stream_cut(60000ms)) << "the turn was cut at the limit: " << n.node->output();
  const json status = n.wait_end("small1");
  EXPECT_EQ(status_word(status), "incomplete") << status << n.node->output();
  const json finished = finished_event(n, started.second["conversation_id"].get<int64_t>());
  ASSERT_TRUE(finished.is_object()) << n.node->output();
  EXPECT_EQ(finished.value("status", ""), "incomplete") << finished;
  const std::string summary = finished.value("summary", "");
  EXPECT_TRUE(summary.starts_with(std::string(kStopped) + "research step")) << summary;
  EXPECT_NE(summary.find("Nothing is claimed done. scripted-1.7b could not do this here; a larger model may."),
            std::string::npos)
      << summary;
  for (const size_t sent : n.lane->slow_words_sent()) EXPECT_LT(sent, 3000u) << "the turn ran to its end";
  EXPECT_EQ(snapshot(repo), before);
}

// A model of three billion parameters gets the whole kit, and on the node's own cores its research
// turn writes on as long: its code run is held to the same limit and ends the same way.
TEST(OperatorSmallModel, AThreeBillionModelsResearchTurnIsCutAtTheSameLimit) {
  const std::string model = "scripted-3b";
  auto lane = small_lane({Lane::turn({}, "RESEARCH COMPLETE\n- add subtracts")}, {}, model);
  lane->stream_turn_slowly(0, 100ms, 3000, kResearchMarker);
  CodeNode n(std::move(lane), short_limit());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  write(repo / "numbers.py", "def two():\n    return 2\n");
  const auto before = snapshot(repo);
  const auto started = n.start("bound3b", std::string(kTask) + " or numbers.py", repo, model);
  ASSERT_EQ(started.first, 200) << started.second;
  ASSERT_TRUE(n.lane->wait_stream_started(60000ms)) << n.node->output();
  EXPECT_TRUE(n.lane->wait_stream_cut(60000ms)) << "the turn was cut at the limit: " << n.node->output();
  const json status = n.wait_end("bound3b");
  EXPECT_EQ(status_word(status), "incomplete") << status << n.node->output();
  const json finished = finished_event(n, started.second["conversation_id"].get<int64_t>());
  ASSERT_TRUE(finished.is_object()) << n.node->output();
  const std::string summary = finished.value("summary", "");
  EXPECT_TRUE(summary.starts_with("Stopped without progress: scripted-3b changed no file in 3 s (it got as far as the "
                                  "research step"))
      << summary;
  EXPECT_NE(summary.find("a larger model may."), std::string::npos) << summary;
  for (const size_t sent : n.lane->slow_words_sent()) EXPECT_LT(sent, 3000u) << "the turn ran to its end";
  EXPECT_EQ(snapshot(repo), before);
}

// What the one-file fix's requests carry in their system text.
constexpr const char* kFixMarker = "You fix one Python file so that its failing test passes.";

std::string fix_answer(const std::string& file) { return json{{"content", file}}.dump(); }

// The tests of the person's checkout as the run left it, as the person would run them: with the
// patch the run kept of its worktree applied to a clone, when it kept one.
std::string tests_after(const CodeNode& n, const fs::path& repo) {
  const fs::path store = n.data / "worktree_patches";
  fs::path copy = repo;
  const auto run = [&] {
    return command_output("cd '" + copy.string() +
                          "' && PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q 2>&1");
  };
  if (!fs::is_directory(store) || fs::is_empty(store)) return run();
  copy = n.work.path() / "copy";
  if (git(n.work.path(), {"clone", "-q", repo.string(), copy.string()}) != 0) return "no clone";
  if (git(copy, {"apply", fs::directory_iterator(store)->path().string()}) != 0)
    return "the patch does not apply";
  return run();
}

// A model of two billion parameters and one of three (its research turn alone outlasts its limit
// on the node's own cores) are both asked for the one file.
TEST(OperatorSmallModel, AFixOfOneFileIsAskedForAsThatFileWithTheTestsFailureFedBack) {
  for (const std::string model : {kSmallModel, "scripted-3b"}) {
    SCOPED_TRACE(model);
    // The model's answers: a wrong fix first, then the right one.
    auto lane = small_lane({Lane::turn({}, "RESEARCH COMPLETE\n- add subtracts")}, {}, model);
    lane->answer_prompts_containing(kFixMarker, {fix_answer("def add(a, b):\n    return a * b\n"),
                                                 fix_answer("def add(a, b):\n    return a + b\n")});
    CodeNode n(std::move(lane));
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path repo = make_repo(n.work.path());
    const auto started = n.start("fix1", kTask, repo, model);
    ASSERT_EQ(started.first, 200) << started.second;
    const json status = n.wait_end("fix1");
    EXPECT_EQ(status_word(status), "done") << status << n.node->output();

    const auto asked = n.lane->completions_containing(kFixMarker);
    ASSERT_EQ(asked.size(), 2u) << n.node->output();
    for (const auto& body : asked) {
      // The answer is held to the one field of the whole file, and no tool is offered beside it.
      const json schema = body["response_format"]["json_schema"]["schema"];
      EXPECT_EQ(schema["required"], json::array({"content"})) << body;
      EXPECT_EQ(schema["properties"].size(), 1u) << body;
      EXPECT_FALSE(body.contains("tools") && !body["tools"].empty()) << body.dump().substr(0, 400);
      // The node read the test and the source into the request, and ran the tests first.
      const std::string first_user = body["messages"][1]["content"];
      EXPECT_NE(first_user.find("assert add(2, 3) == 5"), std::string::npos) << first_user;
      EXPECT_NE(first_user.find("return a - b"), std::string::npos) << first_user;
      EXPECT_NE(first_user.find("assert -1 == 5"), std::string::npos) << first_user;
    }
    // The second request carries the first answer and the tests' failure after it was written.
    const json& retry = asked[1]["messages"];
    ASSERT_EQ(retry.size(), 4u) << retry;
    EXPECT_NE(retry[2]["content"].get<std::string>().find("return a * b"), std::string::npos) << retry;
    EXPECT_NE(retry[3]["content"].get<std::string>().find("assert 6 == 5"), std::string::npos) << retry;
    // No research turn: the model was never asked to write findings.
    EXPECT_TRUE(n.lane->completions_containing(kResearchMarker).empty());
    EXPECT_NE(tests_after(n, repo).find("1 passed"), std::string::npos) << n.node->output();
  }
}

TEST(OperatorSmallModel, AFixTheModelCannotMakeStopsAfterItsAnswersWithTheSourceAsItWas) {
  // Every answer is wrong, or the file unchanged.
  auto lane = small_lane({Lane::turn({}, "RESEARCH COMPLETE\n- add subtracts")});
  lane->answer_prompts_containing(kFixMarker, {fix_answer("def add(a, b):\n    return a * b\n"),
                                               fix_answer("def add(a, b):\n    return a - b\n"),
                                               fix_answer("def add(a, b):\n    return b - a\n")});
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  const auto before = snapshot(repo);
  const auto started = n.start("fix2", kTask, repo, kSmallModel);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("fix2");
  EXPECT_EQ(status_word(status), "incomplete") << status << n.node->output();
  const json finished = finished_event(n, started.second["conversation_id"].get<int64_t>());
  ASSERT_TRUE(finished.is_object()) << n.node->output();
  const std::string summary = finished.value("summary", "");
  EXPECT_TRUE(summary.starts_with("Stopped: scripted-1.7b could not fix calc.py so that `")) << summary;
  EXPECT_NE(summary.find("(2 answer(s) written and tested, 3 asked; last: the tests still fail)"),
            std::string::npos)
      << summary;
  EXPECT_NE(
      summary.find("Nothing is claimed done. scripted-1.7b could not do this here; a larger model may."),
      std::string::npos)
      << summary;
  EXPECT_EQ(n.lane->completions_containing(kFixMarker).size(), 3u);
  EXPECT_EQ(snapshot(repo), before);
  const std::string tested = tests_after(n, repo);
  EXPECT_EQ(tested.find("1 passed"), std::string::npos) << tested;
}

// A node on the stand-in lane with the page builds' test settings and these, its owner signed in,
// `task` asked of the operator on `model` and awaited for at most `wait`; the node stays up for
// the test to read.
struct OperatorJob {
  TempDir work;
  fs::path data = work.path() / "data";
  std::unique_ptr<NodeProcess> node;
  bool ended = false;
  json done;

  void run(Lane& lane, const std::string& model, const std::string& task,
           const std::map<std::string, std::string>& settings, std::chrono::seconds wait) {
    const uint16_t port = free_port();
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    for (const auto& [name, value] : settings) env[name] = value;
    node = std::make_unique<NodeProcess>(env, work.path());
    ASSERT_TRUE(node->wait_for_line("[Sivo Server] Headless node running", 30s)) << node->output();
    const std::string owner = sign_in_owner_and_guest(port, node->output()).owner;
    ASSERT_FALSE(owner.empty());
    const OperatorNode on{port};
    const auto queued = on.call("POST", "/api/operator", owner, json{{"task", task}, {"model", model}}.dump());
    ASSERT_EQ(queued.first, 200) << queued.second;
    std::tie(ended, done) = on.wait_job_end(queued.second, owner, wait);
    ASSERT_TRUE(ended) << done << node->output();
  }
};

// A two-billion model's every tool turn is held; a three-billion model's (the whole kit) each turn
// that must make a call, its page's first write among them: unheld, it answered that turn with
// 12 KB of text and no call.
TEST(OperatorSmallModel, EachToolTurnCarriesTheSchemaOfOneCallAndTheCallComesThrough) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  struct Case {
    // A size the name gives in a word of its own, as the person's own model files name theirs.
    std::string model;
    bool every_turn_held;
  };
  for (const Case& c :
       {Case{"scripted-1.7b-instruct.gguf", true}, Case{"scripted-3b-instruct.gguf", false}}) {
    SCOPED_TRACE(c.model);
    operator_::testing::ScriptedOperatorLane lane(c.model, counter_page_turns(), counter_page_read());
    lane.set_context_size(32768);
    OperatorJob job;
    ASSERT_NO_FATAL_FAILURE(job.run(lane, c.model, kPageTask, {}, 150s));
    const json& done = job.done;
    NodeProcess& node = *job.node;

    std::vector<json> turns;
    for (const auto& t : lane.completions()) {
      const bool must_call = t.value("tool_choice", json()) == "required";
      if (t.contains("tools") && t["tools"].is_array() && (c.every_turn_held || must_call))
        turns.push_back(t);
    }
    ASSERT_FALSE(turns.empty()) << node.output();
    for (const auto& body : turns) {
      ASSERT_TRUE(body.contains("json_schema"))
          << "a tool turn without its schema: " << body.dump().substr(0, 600);
      const json& schema = body["json_schema"];
      const json alternatives = schema.contains("oneOf") ? schema["oneOf"] : json::array({schema});
      std::vector<std::string> offered, held;
      for (const auto& t : body["tools"]) offered.push_back(t["function"]["name"].get<std::string>());
      for (const auto& a : alternatives) {
        held.push_back(a["properties"]["name"]["enum"][0].get<std::string>());
        EXPECT_EQ(a["required"], json::array({"name", "args"})) << a;
        EXPECT_EQ(a["additionalProperties"], false) << a;
        if (held.back() == "write_file") {
          EXPECT_EQ(a["properties"]["args"]["properties"]["path"]["type"], "string") << a;
          EXPECT_EQ(a["properties"]["args"]["properties"]["content"]["type"], "string") << a;
        }
      }
      std::ranges::sort(offered);
      std::ranges::sort(held);
      EXPECT_EQ(held, offered) << "the schema holds the reply to the turn's own tools";
    }
    // The lane answered each held turn with the call as JSON content, as the engine does under the
    // schema: the page was written from it.
    ASSERT_EQ(done["files_changed"].size(), 1u) << done << node.output();
    EXPECT_NE(read_file_bytes(done["files_changed"][0].get<std::string>()).find("clicks += 1"),
              std::string::npos);
    EXPECT_NE(node.output().find("a time-bound model's required call, held to the tools' argument schemas"),
              std::string::npos);
  }
}

TEST(OperatorSmallModel, APageRequestCarriesAWorkedPageAndACopyOfItIsRefused) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string model = "scripted-1.7b-instruct.gguf";
  // The model copies the worked example first, then writes the page it was asked for.
  std::vector<json> turns = counter_page_turns();
  turns.insert(
      turns.begin(),
      Lane::turn({Lane::tool_call(
          "call_copy", "write_file",
          {{"path", "index.html"}, {"content", std::string(operator_::kernel::kSmallModelExamplePage)}})}));
  Lane lane(model, std::move(turns), counter_page_read());
  lane.set_context_size(32768);
  OperatorJob job;
  ASSERT_NO_FATAL_FAILURE(job.run(lane, model, kPageTask, {}, 150s));
  const json& done = job.done;
  NodeProcess& node = *job.node;

  std::vector<json> asked;
  for (const auto& c : lane.completions())
    if (c.contains("tools") && c["tools"].is_array()) asked.push_back(c);
  ASSERT_GE(asked.size(), 2u) << node.output();
  // The first turn's system text holds the worked example: a whole page of another goal, written
  // as the call the model makes.
  const std::string system = asked[0]["messages"][0]["content"];
  EXPECT_NE(system.find("switches a lamp on and off"), std::string::npos) << system;
  EXPECT_NE(system.find(json(std::string(operator_::kernel::kSmallModelExamplePage)).dump()),
            std::string::npos)
      << system;
  // The copy was answered with the refusal and never written as the page.
  EXPECT_NE(asked[1]["messages"].dump().find("this content is the example page from your instructions"),
            std::string::npos)
      << asked[1]["messages"].dump().substr(0, 2000);
  ASSERT_EQ(done["files_changed"].size(), 1u) << done << node.output();
  const std::string page = read_file_bytes(done["files_changed"][0].get<std::string>());
  EXPECT_NE(page.find("clicks += 1"), std::string::npos) << page;
  EXPECT_EQ(page.find("lamp-button"), std::string::npos) << page;
  EXPECT_EQ(done.value("status", ""), "done") << done;
}

TEST(OperatorSmallModel, APageRunThatKeepsChangingWithoutFinishingStopsAtTheSmallModelsTotalLimit) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string model = "scripted-1.7b-instruct.gguf";
  // Every turn writes the page anew, each time a little different and each time with a button
  // that does nothing: progress on every turn, and never a page that may ship.
  Lane lane(model, {}, counter_page_read());
  lane.set_context_size(32768);
  lane.answer_turns_containing_with(
      "You finish a task on this computer with tools.", [](const json&, size_t i) {
        // The stand-in model's own time to answer.
        std::this_thread::sleep_for(300ms);
        const std::string page =
            "<!doctype html>\n<html lang=\"en\"><head><title>Count " + std::to_string(i) +
            "</title></head><body><h1>Count</h1><button id=\"count-button\">Count</button><p>" +
            std::to_string(i) + "</p></body></html>\n";
        return Lane::turn({Lane::tool_call("call_" + std::to_string(i), "write_file",
                                           {{"path", "index.html"}, {"content", page}})});
      });
  // The small model's limit, set short: its total limit follows it.
  OperatorJob job;
  ASSERT_NO_FATAL_FAILURE(job.run(lane, model, kPageTask, {{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "6"}, {"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "1"}}, 150s));
  const json& done = job.done;
  NodeProcess& node = *job.node;
  EXPECT_EQ(done.value("status", ""), "incomplete") << done;
  const std::string summary = done.dump();
  EXPECT_NE(summary.find("Stopped at the 6s total-runtime limit"), std::string::npos)
      << summary << node.output();
  EXPECT_NE(summary.find("Written: index.html, not accepted as finished. The model " + model +
                         " could not finish this here; a larger model may."),
            std::string::npos)
      << summary;
}

// A dead counter: its button is there, and nothing counts when it is clicked.
constexpr const char* kDeadCounterPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Count</title></head><body>\n"
    "<h1>Count</h1>\n<button id=\"count-button\">Count</button>\n<p id=\"count-text\">0</p>\n</body></html>\n";

TEST(OperatorSmallModel, AnIdenticalRewriteOfAPageWhoseCheckFailedIsToldTheFailureNotThatItIsDone) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string model = "scripted-1.7b-instruct.gguf";
  // The model writes the same dead page on five turns and then claims it finished.
  Lane lane(model, {}, counter_page_read());
  lane.set_context_size(32768);
  lane.answer_turns_containing_with("You finish a task on this computer with tools.", [](const json&, size_t i) {
    if (i >= 5)
      return Lane::turn({Lane::tool_call("call_done", "task_complete", {{"summary", "Built the counter."}})});
    return Lane::turn({Lane::tool_call("call_" + std::to_string(i), "write_file",
                                       {{"path", "index.html"}, {"content", kDeadCounterPage}})});
  });
  OperatorJob job;
  ASSERT_NO_FATAL_FAILURE(job.run(lane, model, kPageTask, {{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "40"}, {"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "1"}}, 150s));
  const json& done = job.done;
  NodeProcess& node = *job.node;
  EXPECT_NE(done.value("status", ""), "done") << done;

  // What the model was told after the third write of the same page: the check's failure, the
  // button it found dead among it, and never that the file is done.
  std::string told;
  for (const auto& c : lane.completions_containing("You finish a task on this computer with tools."))
    for (const auto& m : c["messages"])
      if (m.value("role", "") == "tool" && m.contains("content")) told += m["content"].dump() + "\n";
  EXPECT_NE(told.find("already contains exactly what you just tried to write, and its check failed: "),
            std::string::npos)
      << told.substr(0, 4000) << node.output();
  EXPECT_NE(told.find("count-button"), std::string::npos) << told.substr(0, 4000);
  EXPECT_EQ(told.find("the file is done"), std::string::npos) << told.substr(0, 4000);
}

TEST(OperatorSmallModel, TheClosingLineIsNotWaitedForPastTheVerdictASmallModelsRunOwes) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string model = "scripted-1.7b-instruct.gguf";
  // Every turn writes a page whose button does nothing, so the run ends at its total limit; the
  // lane then holds the closing line (a minute) past the verdict the run owes, its limit and the
  // closing steps' half minute after the ask, within the closing line's own window.
  Lane lane(model, {}, counter_page_read());
  lane.set_context_size(32768);
  lane.answer_turns_containing_with("You finish a task on this computer with tools.", [](const json&, size_t i) {
    return Lane::turn({Lane::tool_call("call_" + std::to_string(i), "write_file",
                                       {{"path", "index.html"}, {"content", kDeadCounterPage}})});
  });
  const std::string held_line = "The page is not finished; a larger model may finish it.";
  constexpr const char* kClosingAsk = "how the job they gave Sivo ended";
  lane.answer_prompts_containing("You are Sivo, speaking to the person who just wrote to you.",
                                 {json{{"say", held_line}}.dump()});
  lane.hold_request_containing(kClosingAsk);
  OperatorJob job;
  ASSERT_NO_FATAL_FAILURE(job.run(lane, model, kPageTask, {{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "3"}, {"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "1"}, {"SIVO_FINISH_LINE_WINDOW_MS", "120000"}}, 150s));
  const json& done = job.done;
  NodeProcess& node = *job.node;
  const fs::path& data = job.data;
  EXPECT_EQ(done.value("status", ""), "incomplete") << done;
  EXPECT_NE(done.dump().find("Stopped at the 3s total-runtime limit"), std::string::npos) << done;
  ASSERT_TRUE(lane.wait_held(0s)) << "the closing line was asked for: " << node.output();
  // The run's own words went out when the verdict was owed, not the line the lane held back.
  const std::vector<std::string> said =
      read_node_column(data / "sivora.db", "SELECT content FROM messages WHERE role = 'assistant'");
  ASSERT_FALSE(said.empty()) << node.output();
  for (const auto& line : said) EXPECT_EQ(line.find(held_line), std::string::npos) << line;
  EXPECT_NE(said.back().find("Stopped at the 3s total-runtime limit"), std::string::npos) << said.back();
  lane.release();
}

// The page the model wrote works and every look since found it working; the model's next turn is
// still being written when the run's time runs out. The page is judged as its claim would be and
// ships done; a page that does not work stops at the limit, as the test above shows.
TEST(OperatorSmallModel, AWorkingPageWhoseNextTurnRunsPastTheLimitIsJudgedAsItsClaimWouldBe) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string model = "scripted-1.7b-instruct.gguf";
  std::vector<json> turns = counter_page_turns();
  Lane lane(model, std::move(turns), counter_page_read());
  lane.set_context_size(32768);
  // The turn after the write: a word every 100 ms, far past the limit.
  lane.stream_turn_slowly(1, 100ms, 3000);
  OperatorJob job;
  ASSERT_NO_FATAL_FAILURE(job.run(lane, model, kPageTask, {{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "20"}, {"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "1"}}, 150s));
  const json& done = job.done;
  NodeProcess& node = *job.node;
  EXPECT_TRUE(lane.wait_stream_cut(1000ms)) << "the slow turn was cut at the limit: " << node.output();
  EXPECT_EQ(done.value("status", ""), "done") << done << node.output();
  ASSERT_EQ(done["files_changed"].size(), 1u) << done;
  const fs::path page = done["files_changed"][0].get<std::string>();
  const json clicked = click_in_chromium("file://" + page.string(), "#count", 3);
  EXPECT_EQ(clicked.value("after", ""), "Clicked 3 times") << clicked;
}

// A three-billion model's page turn on the node's own cores is still being written long after the
// small model's limit: it gets that limit, counted from the ask, and the run stops there, saying the
// model got no working step done and a larger model may.
TEST(OperatorSmallModel, AThreeBillionModelsPageTurnIsCutAtTheTotalLimit) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string model = "scripted-3b-instruct.gguf";
  Lane lane(model, counter_page_turns(), counter_page_read());
  lane.set_context_size(32768);
  lane.stream_turn_slowly(0, 100ms, 3000);
  OperatorJob job;
  ASSERT_NO_FATAL_FAILURE(job.run(lane, model, kPageTask, {{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "6"}, {"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "1"}}, 150s));
  const json& done = job.done;
  NodeProcess& node = *job.node;
  EXPECT_TRUE(lane.wait_stream_cut(1000ms)) << "the page turn was cut at the limit: " << node.output();
  EXPECT_EQ(done.value("status", ""), "incomplete") << done;
  EXPECT_NE(done.dump().find("Stopped at the 6s total-runtime limit"), std::string::npos) << done;
  // The stop says what the model got done and where a finish may come from.
  EXPECT_NE(
      done.dump().find("The model scripted-3b-instruct.gguf did not get a working step done here; a larger "
                       "model may."),
      std::string::npos)
      << done;
  for (const size_t sent : lane.slow_words_sent()) EXPECT_LT(sent, 3000u) << "the turn ran to its end";
}

// The script a small model writes first for a page with its script in a file of its own: it counts
// on the button and shows the count in the elements of these ids.
constexpr const char* kCountScript =
    "let count = 0;\nconst shown = document.getElementById(\"count-text\");\n"
    "document.getElementById(\"add-button\").addEventListener(\"click\", () => {\n  count += 1;\n"
    "  shown.textContent = String(count);\n});\n";

// What the node's request for one whole file in one answer begins with.
constexpr const char* kWholeFileMarker = "You write exactly one complete file:";

// The page that loads it, its button and its count under the ids given.
std::string page_loading_script(const std::string& button_id, const std::string& text_id) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Count</title></head><body>\n"
         "<h1>Count</h1>\n<button id=\"" +
         button_id + "\">Add one</button>\n<p>Count: <span id=\"" + text_id +
         "\">0</span></p>\n<script src=\"app.js\"></script>\n</body></html>\n";
}

TEST(OperatorSmallModel, APageWithItsScriptInAFileOfItsOwnIsMadeFileByFileAndJudgedWhole) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  constexpr const char* kTwoFileTask =
      "Make a page index.html with its script in a separate file app.js: a button that adds one to a count "
      "shown on the page.";
  struct Case {
    const char* what;
    std::string page;  // what the model writes as index.html
    bool done;
  };
  const Case cases[] = {
      {"the page holds the ids its script uses", page_loading_script("add-button", "count-text"), true},
      // Its button is not the one the script listens on: clicking it does nothing.
      {"the page's ids are not its script's", page_loading_script("plus", "count-text"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string model = "scripted-1.7b-instruct.gguf";
    // A read that does not say whether files change puts the build in a folder named after it in
    // the person's Sivo folder, "Page Indexhtml": a name with a space.
    json read = counter_page_read();
    read["changes_files"] = nullptr;
    Lane lane(model, {}, read);
    lane.set_context_size(32768);
    // The script is asked for whole in one call; the page in the kit's turns, the file written in
    // the first turn and the run closed in the next.
    lane.answer_prompts_containing(kWholeFileMarker, {kCountScript});
    lane.answer_turns_containing_with("You finish a task on this computer with tools.", [&c](const json& body, size_t i) {
      const std::string goal = body["messages"][1]["content"].get<std::string>();
      size_t answered = 0;
      for (const auto& m : body["messages"]) answered += m.value("role", "") == "assistant";
      if (answered > 0)
        return Lane::turn({Lane::tool_call("call_done_" + std::to_string(i), "task_complete",
                                           {{"summary", "Wrote the file."}})});
      const bool script = goal.find("app.js now (it may") != std::string::npos;
      return Lane::turn({Lane::tool_call(
          "call_write_" + std::to_string(i), "write_file",
          {{"path", script ? "app.js" : "index.html"}, {"content", script ? std::string(kCountScript) : c.page}})});
    });
    OperatorJob job;
    ASSERT_NO_FATAL_FAILURE(job.run(lane, model, kTwoFileTask, {}, 240s));
    const json& done = job.done;
    NodeProcess& node = *job.node;

    // The script was asked for first, then the page, shown the script outside its request and
    // told to load it.
    const auto scripts = lane.completions_containing(kWholeFileMarker);
    ASSERT_EQ(scripts.size(), 1u) << node.output();
    EXPECT_NE(scripts[0]["messages"][1]["content"].get<std::string>().find("Write ONLY the file app.js."),
              std::string::npos);
    std::vector<json> pages;
    for (const auto& body : lane.completions()) {
      if (!body.contains("tools")) continue;
      const std::string goal = body["messages"][1]["content"].get<std::string>();
      if (goal.find("index.html now (it may") != std::string::npos) pages.push_back(body);
    }
    ASSERT_FALSE(pages.empty()) << node.output();
    const std::string page_goal = pages.front()["messages"][1]["content"];
    EXPECT_NE(page_goal.find("[Files made before this one]"), std::string::npos) << page_goal;
    EXPECT_NE(page_goal.find(std::string("app.js (made already, as it is now):\n```\n") + kCountScript),
              std::string::npos)
        << page_goal;
    EXPECT_NE(pages.front()["messages"][0]["content"].get<std::string>().find(
                  "load it with <script src=\"app.js\"></script> as the last element of the body"),
              std::string::npos);
    EXPECT_NE(pages.front()["messages"][0]["content"].get<std::string>().find(
                  "each once with the id the script gives it (id=\"count-text\", id=\"add-button\")"),
              std::string::npos);

    fs::path page, script;
    for (const auto& f : done.value("files_changed", json::array())) {
      const fs::path path = f.get<std::string>();
      if (path.filename() == "index.html") page = path;
      if (path.filename() == "app.js") script = path;
    }
    ASSERT_FALSE(page.empty()) << done << node.output();
    ASSERT_FALSE(script.empty()) << done;
    EXPECT_EQ(page.parent_path(), script.parent_path());
    EXPECT_EQ(page.parent_path().filename(), "Page Indexhtml") << page;
    const json clicked = click_in_chromium("file://" + page.string(), "button", 3, "body");
    if (c.done) {
      EXPECT_EQ(done.value("status", ""), "done") << done << node.output();
      EXPECT_NE(clicked.value("after", json()).dump().find('3'), std::string::npos) << clicked;
    } else {
      // The page's button does nothing: no part of the build is claimed done.
      EXPECT_NE(done.value("status", ""), "done") << done;
      EXPECT_EQ(clicked.value("after", json()), clicked.value("before", json())) << clicked;
    }
  }
}

// A build made file by file owes its verdict within its total limit from the ask, as a one-file
// build does: a starter breakdown that writes on is cut at that limit, not at its own allowance; no
// file's build begins once the limit has run out; and the verdict names the files made and not
// made. Before, a file's build that began past the limit still ran its starter and its page turns.
TEST(OperatorSmallModel, AFileByFileBuildOutOfTimeStopsAtTheLimitSayingWhatWasMade) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  constexpr const char* kTwoFileTask =
      "Make a page index.html with its script in a separate file app.js: a button that adds one to a count "
      "shown on the page.";
  constexpr const char* kPageRunMarker = "index.html now (it may";
  const json starter = Lane::turn({}, R"({"understood":"a counter page","plan":["write it"]})");
  struct Case {
    const char* what;
    // The starter breakdown that writes on: every run's, or only the page's (its task names it).
    std::string slow_starter;
    bool script_made;
    const char* said;
  };
  const Case cases[] = {
      {"the page's starter writes on after the script is made", kPageRunMarker, true,
       "made app.js; not made: index.html."},
      {"the build's own starter writes on before any file", Lane::kStarterMarker, false,
       "made none of the files; not made: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string model = "scripted-1.7b-instruct.gguf";
    json read = counter_page_read();
    read["changes_files"] = nullptr;
    Lane lane(model, {}, read);
    lane.set_context_size(32768);
    if (c.slow_starter == Lane::kStarterMarker)
      lane.add_phase(Lane::kStarterMarker, {starter});
    else
      lane.add_task_phase(c.slow_starter, {starter});
    // A word every 100 ms for five minutes; a sixth of the 600 s no-progress limit is 100 s, and
    // the total limit 15 s.
    lane.stream_turn_slowly(0, 100ms, 3000, c.slow_starter);
    lane.answer_prompts_containing(kWholeFileMarker, {kCountScript});
    lane.answer_turns_containing_with(
        "You finish a task on this computer with tools.", [](const json&, size_t i) {
          return Lane::turn({Lane::tool_call(
              "call_write_" + std::to_string(i), "write_file",
              {{"path", "index.html"}, {"content", page_loading_script("add-button", "count-text")}})});
        });
    OperatorJob job;
    ASSERT_NO_FATAL_FAILURE(job.run(lane, model, kTwoFileTask,
                                    {{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "600"},
                                     {"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "1"},
                                     {"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "15"}},
                                    150s));
    const json& done = job.done;
    NodeProcess& node = *job.node;
    EXPECT_TRUE(lane.wait_stream_cut(1000ms)) << node.output();
    // Cut at the total limit: 15 s of words at most and a little more, far from its own 100 s.
    for (const size_t sent : lane.slow_words_sent())
      EXPECT_LT(sent, 500u) << "the starter ran to its allowance";
    EXPECT_EQ(done.value("status", ""), "incomplete") << done << node.output();
    const std::string summary = done.value("result", json::object()).value("summary", "");
    EXPECT_NE(summary.find("Stopped at the 15s total-runtime limit"), std::string::npos) << done;
    EXPECT_NE(summary.find(c.said), std::string::npos) << done;
    EXPECT_NE(summary.find("a larger model may"), std::string::npos) << done;
    // No page turn was asked for past the limit, and the script only when it was begun in time.
    for (const auto& body : lane.completions()) {
      if (!body.contains("tools")) continue;
      EXPECT_EQ(body["messages"].dump().find(kPageRunMarker), std::string::npos)
          << "a page turn was asked for";
    }
    EXPECT_EQ(lane.completions_containing(kWholeFileMarker).size(), c.script_made ? 1u : 0u) << node.output();
    bool script_listed = false;
    for (const auto& f : done.value("files_changed", json::array()))
      script_listed = script_listed || fs::path(f.get<std::string>()).filename() == "app.js";
    EXPECT_EQ(script_listed, c.script_made) << done;
  }
}

// A node on the stand-in lane with these settings, its owner signed in; the page job's run asked
// for and awaited.
struct SmallPageRun {
  json status;
  std::string output;
  std::string page;  // the first file the run changed, read before its node's folder goes
};
SmallPageRun run_page_job(Lane& lane, const std::map<std::string, std::string>& settings) {
  OperatorJob job;
  job.run(lane, "scripted-1.7b-instruct.gguf", kPageTask, settings, 150s);
  const std::string output = job.node ? job.node->output() : std::string();
  if (!job.ended) return {nullptr, output};
  const json changed = job.done.value("files_changed", json::array());
  return {job.done, output,
          !changed.empty() && changed[0].is_string() ? read_file_bytes(changed[0].get<std::string>()) : ""};
}

TEST(OperatorSmallModel, AStarterBreakdownThatWritesOnIsCutAndTheRunGoesOn) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  Lane lane("scripted-1.7b-instruct.gguf", counter_page_turns(), counter_page_read());
  lane.set_context_size(32768);
  // The breakdown a small model writes to the end of its allowance on a busy machine: a word
  // every 100 ms for five minutes.
  lane.add_phase(Lane::kStarterMarker, {Lane::turn({}, R"({"understood":"a counter page","plan":["write it"]})")});
  lane.stream_turn_slowly(0, 100ms, 3000, Lane::kStarterMarker);
  // A limit of 12 s gives the breakdown 2 s; the page's run keeps a total limit of its own.
  const SmallPageRun run = run_page_job(lane, {{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "12"},
                                               {"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "1"},
                                               {"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "120"}});
  ASSERT_TRUE(run.status.is_object()) << run.output;
  EXPECT_TRUE(lane.wait_stream_cut(1000ms)) << run.output;
  for (const size_t sent : lane.slow_words_sent()) EXPECT_LT(sent, 3000u) << "the breakdown ran to its end";
  EXPECT_EQ(run.status.value("status", ""), "done") << run.status << run.output;
  ASSERT_EQ(run.status["files_changed"].size(), 1u) << run.status;
  EXPECT_NE(run.page.find("clicks += 1"), std::string::npos) << run.page;
}

TEST(OperatorSmallModel, ARunsTotalLimitCountsFromWhenThePersonAsked) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  Lane lane("scripted-1.7b-instruct.gguf", counter_page_turns(), counter_page_read());
  lane.set_context_size(32768);
  // The breakdown writes on until it is cut at a sixth of the 150 s no-progress limit, 25 s: more
  // than the run's total limit of 20 s, which nothing is left of when the page would be built.
  lane.add_phase(Lane::kStarterMarker, {Lane::turn({}, R"({"understood":"a counter page","plan":["write it"]})")});
  lane.stream_turn_slowly(0, 100ms, 3000, Lane::kStarterMarker);
  const SmallPageRun run = run_page_job(lane, {{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "150"},
                                               {"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "1"},
                                               {"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "20"}});
  ASSERT_TRUE(run.status.is_object()) << run.output;
  EXPECT_TRUE(lane.wait_stream_cut(1000ms)) << run.output;
  EXPECT_EQ(run.status.value("status", ""), "incomplete") << run.status << run.output;
  EXPECT_NE(run.status.dump().find("Stopped at the 20s total-runtime limit"), std::string::npos) << run.status;
}

}  // namespace
}  // namespace sivo::e2e
