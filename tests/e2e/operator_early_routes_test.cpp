// The early routes' status test through the built binary, with the scripted OpenAI-wire lane as
// the run's model and decision lane: a status question naming several of the node's own systems
// asks the lane once whether it is work on the machine, and that answer decides the road. A clear
// yes hands the whole request to the agent kernel before the read routes (its tool turns reach the
// lane, no read route or dispatch runs); a no, a non-boolean answer, prose, or a question the lane
// never answers within the window (set short here) leave the request to the local read after it.
// A request its reading says changes files is no status question. A kernel that fails on this
// route ends the run with an error naming the route, never "done". The start-up guards are shown
// on a run whose model is blank and on a request empty after its heading.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/write_file.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator";
// What the system messages of the agentic-work question and of the direct answer hold.
constexpr const char* kAgenticQuestion = "DOING WORK on the machine";
constexpr const char* kDirectAnswer = "You are Sivo Operator. Answer directly and concisely.";
constexpr const char* kReadAnswer = "The notes say the release is on Friday.";
constexpr const char* kKernelAnswer = "The project folder holds notes.txt; git shows no repository there.";

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// The kernel turns the lane answered: completions that offered tools.
size_t tool_turns(const Lane& lane) {
  size_t n = 0;
  for (const json& body : lane.completions())
    if (body.contains("tools") && body["tools"].is_array() && !body["tools"].empty()) ++n;
  return n;
}

// A node whose model and decision lane is the scripted one; the agentic-work question is answered
// with whatever the test last set.
struct EarlyNode {
  TempDir work;
  fs::path root = fs::canonical(work.path());
  fs::path data = root / "data";
  fs::path project = root / "project";
  uint16_t port = free_port();
  Lane lane;
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;
  std::mutex mutex;
  std::string agentic_reply = R"({"agentic_work":false})";

  // A kernel that reads the notes and closes with its answer, unless `finishes` is false: then it
  // never calls a tool and stops short.
  explicit EarlyNode(const std::string& window_ms, bool finishes = true)
      : lane(kModel,
             finishes ? std::vector<json>{Lane::turn({Lane::tool_call(
                                              "c1", "read_file",
                                              json{{"path", (project / "notes.txt").string()}})}),
                                          Lane::turn({Lane::tool_call("c2", "task_complete",
                                                                      json{{"summary", kKernelAnswer}})})}
                      : std::vector<json>{},
             {{"drive_the_computer", false}, {"makes", "words"}, {"changes_files", false}}) {
    sivo::testing::write_file(project / "notes.txt", "release: Friday\n");
    lane.answer_prompts_containing(kDirectAnswer, {kReadAnswer});
    lane.answer_turns_containing_with(kAgenticQuestion, [this](const json&, size_t) {
      std::lock_guard lock(mutex);
      return Lane::turn({}, agentic_reply);
    });
    auto env = operator_node_env(data, port, lane.port());
    // The chat lane is elsewhere, so the run's questions go to the scripted lane itself.
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["SIVO_AGENTIC_WORK_WINDOW_MS"] = window_ms;
    node = std::make_unique<NodeProcess>(env, root);
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    tokens = sign_in_owner_and_guest(port, node->output());
  }
  void answer_with(std::string reply) {
    std::lock_guard lock(mutex);
    agentic_reply = std::move(reply);
  }
  json run(const std::string& task, const std::string& session) {
    return run_operator_task(port, tokens.owner, task, kModel, session, project);
  }
  size_t agentic_questions() const { return lane.completions_containing(kAgenticQuestion).size(); }
  // The stored events of one type of the run whose status is given (each run has a conversation of
  // its own).
  std::vector<json> events(const json& status, const std::string& type) const {
    std::vector<json> out;
    const std::string conversation = std::to_string(status.value("conversation_id", int64_t{-1}));
    for (const auto& row :
         read_node_column(data / "sivora.db", "SELECT payload FROM operator_events WHERE conversation_id = " +
                                                  conversation + " ORDER BY id")) {
      json e = json::parse(row, nullptr, false);
      if (e.is_object() && e.value("type", "") == type) out.push_back(std::move(e));
    }
    return out;
  }
};

std::string summary_of(const json& status) {
  return status.contains("result") ? status["result"].value("summary", "") : std::string();
}

TEST(OperatorEarlyRoutes, TheAgenticWorkAnswerDecidesWhetherAStatusQuestionGoesToTheKernelOrTheReadRoute) {
  EarlyNode n("20000");
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const std::string notes = (n.project / "notes.txt").string();
  // Names git and the repository (two of the node's systems) with a status cue, and an existing file.
  const std::string status_question = "read " + notes + " and tell me the current git status of the repo";

  // A plain read names no two systems: no question is asked, the read route answers.
  {
    const json status = n.run("read " + notes + " and tell me what it says", "plain");
    EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
    EXPECT_EQ(n.agentic_questions(), 0u) << n.node->output();
  }

  struct Row {
    const char* session;
    const char* reply;  // the lane's answer to the agentic-work question
    const char* line;   // the [AgenticWork] line it gives, "" for none
    bool kernel;        // the request went to the kernel
  };
  const std::vector<Row> rows = {
      {"no", R"({"agentic_work":false})", "[AgenticWork] false for: read ", false},
      {"text-yes", R"({"agentic_work":"yes"})", "", false},
      {"prose", "Yes, that is work to do.", "[AgenticWork] lane response unparseable", false},
      {"yes", R"({"agentic_work":true})", "[AgenticWork] true for: read ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.session);
    n.answer_with(row.reply);
    const size_t asked = n.agentic_questions();
    const size_t turns = tool_turns(n.lane);
    const size_t decided_lines = count_of(n.node->output(), "[AgenticWork] true for") +
                                 count_of(n.node->output(), "[AgenticWork] false for");
    const size_t reads = count_of(n.node->output(), "[Operator] Read-and-report task");
    const size_t kernels =
        count_of(n.node->output(), "[operator] DISPATCH -> agent_kernel_cross_system_early");
    const json status = n.run(status_question, row.session);
    const std::string out = n.node->output();
    // One question per run, held to the strict schema, with the request as its user message.
    ASSERT_EQ(n.agentic_questions(), asked + 1) << out;
    const json question = n.lane.completions_containing(kAgenticQuestion).back();
    EXPECT_EQ(question["response_format"]["json_schema"]["schema"]["properties"]["agentic_work"]["type"],
              "boolean")
        << question.dump().substr(0, 800);
    EXPECT_EQ(question["messages"][1]["content"], "Their message:\n" + status_question);
    if (*row.line) {
      EXPECT_NE(out.find(row.line), std::string::npos) << out;
    } else {
      EXPECT_EQ(count_of(out, "[AgenticWork] true for") + count_of(out, "[AgenticWork] false for"),
                decided_lines)
          << out;
    }
    if (row.kernel) {
      EXPECT_EQ(count_of(out, "[operator] DISPATCH -> agent_kernel_cross_system_early for: read "),
                kernels + 1)
          << out;
      EXPECT_EQ(count_of(out, "[Operator] Read-and-report task"), reads) << out;
      // The kernel's tool turns reached the lane: its call, then its closing words.
      EXPECT_GE(tool_turns(n.lane), turns + 2) << out;
      EXPECT_NE(summary_of(status).find(kKernelAnswer), std::string::npos) << status;
      EXPECT_EQ(status.value("status", ""), "done") << status << out;
      EXPECT_FALSE(n.events(status, "tool_call").empty()) << out;
    } else {
      EXPECT_EQ(count_of(out, "[operator] DISPATCH -> agent_kernel_cross_system_early"), kernels) << out;
      EXPECT_EQ(count_of(out, "[Operator] Read-and-report task"), reads + 1) << out;
      EXPECT_EQ(status.value("status", ""), "done") << status << out;
      EXPECT_EQ(summary_of(status), kReadAnswer) << status;
      EXPECT_EQ(tool_turns(n.lane), turns) << out;
    }
  }
}

TEST(OperatorEarlyRoutes, AKernelThatFailsOnTheRouteEndsTheRunWithItsErrorAndNoDoneEvent) {
  EarlyNode n("20000");
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  n.answer_with(R"({"agentic_work":true})");
  // The lane refuses every kernel turn, as a lane whose key does not match refuses it.
  n.lane.refuse_turns_from(0, 500);
  const json status = n.run("check the git status and run the tests of this project", "fails");
  const std::string out = n.node->output();
  EXPECT_NE(out.find("[operator] DISPATCH -> agent_kernel_cross_system_early for: check the git status"),
            std::string::npos)
      << out;
  // Never reported as done; the summary names the route's failure.
  EXPECT_NE(status.value("status", ""), "done") << status << out;
  EXPECT_TRUE(summary_of(status).starts_with("Cross-system tool loop failed: ")) << status;
  // The route tells its failure once; the run's terminal event closes the panel with the same words.
  const std::vector<json> errors = n.events(status, "op_error");
  ASSERT_EQ(errors.size(), 2u) << out;
  EXPECT_FALSE(errors[0].contains("status")) << errors[0];
  EXPECT_TRUE(errors[0].value("error", "").starts_with("Cross-system tool loop failed: ")) << errors[0];
  EXPECT_EQ(errors[1].value("error", ""), summary_of(status)) << errors[1];
  EXPECT_TRUE(n.events(status, "op_panel_done").empty()) << out;
  EXPECT_EQ(out.find("[Operator] workspace for this build:"), std::string::npos) << "the dispatch never ran";
}

TEST(OperatorEarlyRoutes, AKernelThatStopsShortEndsWithItsOwnStatusWordAndNoDoneEvent) {
  EarlyNode n("20000", false);
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  n.answer_with(R"({"agentic_work":true})");
  const json status = n.run("check the git status and run the tests of this project", "short");
  const std::string out = n.node->output();
  ASSERT_NE(out.find("[operator] DISPATCH -> agent_kernel_cross_system_early"), std::string::npos) << out;
  EXPECT_EQ(status.value("status", ""), "partial") << status << out;
  EXPECT_FALSE(summary_of(status).starts_with("Cross-system tool loop failed: ")) << status;
  EXPECT_TRUE(n.events(status, "op_panel_done").empty()) << out;
  const std::vector<json> errors = n.events(status, "op_error");
  ASSERT_EQ(errors.size(), 1u) << out;
  EXPECT_EQ(errors[0].value("status", ""), "partial") << errors[0];
}

// A request its reading says changes files takes its own road: no agentic-work question is asked.
TEST(OperatorEarlyRoutes, ARequestThatChangesFilesIsNoStatusQuestion) {
  EarlyNode n("20000", false);
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  n.answer_with(R"({"agentic_work":true})");
  n.lane.set_decision_value("changes_files", true);
  const json status = n.run("check the git status and write the test results into results.md", "writes");
  const std::string out = n.node->output();
  const std::string s = status.value("status", "");
  EXPECT_FALSE(s.empty() || s == "running" || s == "queued") << status << out;
  EXPECT_EQ(n.agentic_questions(), 0u) << out;
  EXPECT_EQ(out.find("agent_kernel_cross_system_early"), std::string::npos) << out;
}

TEST(OperatorEarlyRoutes, AQuestionTheLaneNeverAnswersIsCutAtTheWindowAndTheReadRouteAnswers) {
  EarlyNode n("400");
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  n.answer_with(R"({"agentic_work":true})");
  n.lane.hold_request_containing(kAgenticQuestion);
  const auto started = std::chrono::steady_clock::now();
  const json status =
      n.run("read " + (n.project / "notes.txt").string() + " and tell me the current git status of the repo",
            "hung");
  const std::string out = n.node->output();
  EXPECT_TRUE(n.lane.wait_held(1s)) << "the question reached the lane";
  EXPECT_NE(out.find("[AgenticWork] lane timed out (1s) \u2192 word-list agentic detection decides instead"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("[AgenticWork] true for"), std::string::npos) << out;
  EXPECT_EQ(out.find("agent_kernel_cross_system_early"), std::string::npos) << out;
  EXPECT_EQ(status.value("status", ""), "done") << status << out;
  EXPECT_EQ(summary_of(status), kReadAnswer) << status;
  // The run went on well before the lane's minute-long hold would have let the question go.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s) << out;
  n.lane.release();
}

// The start-up's guards through the node: a run whose model is blank still opens the panel with the
// request masked and shows its plan of the files it names, lets the shortcut builds have their
// chance, then ends with the no-model message as its error.
TEST(OperatorStartup, ARunWithABlankModelShowsItsPlanThenEndsWithTheNoModelMessage) {
  EarlyNode n("20000");
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  constexpr const char* kKey = "sk-test-0123456789abcdefghijklmnopqrstuv";
  // The run-start read says the request writes files.
  n.lane.set_decision_value("changes_files", true);
  n.lane.set_decision_value("makes", "document");
  const std::string task =
      std::string("Write one.md, two.md and three.md with a short note each; the service key is ") + kKey;
  const json status = run_operator_task(n.port, n.tokens.owner, task, "   ", "blank", n.project);
  const std::string out = n.node->output();
  // The run closed in error; its job waits on the person, who has to choose a model.
  EXPECT_EQ(status.value("status", ""), "needs-input") << status << out;
  EXPECT_TRUE(summary_of(status).starts_with(
      "No Operator model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
      "dashboard.html?tab=agents to choose a healthy model."))
      << status;
  EXPECT_NE(out.find("[OperatorModelSelect] active_model= model_override=Some(\"   \")"), std::string::npos)
      << out;

  const std::vector<json> opened = n.events(status, "op_panel_open");
  ASSERT_EQ(opened.size(), 1u) << out;
  EXPECT_EQ(opened[0].value("task", "").find(kKey), std::string::npos) << opened[0];
  EXPECT_NE(opened[0].value("task", "").find("Write one.md, two.md and three.md"), std::string::npos)
      << opened[0];
  for (const auto& row : read_node_column(n.data / "sivora.db", "SELECT payload FROM operator_events"))
    EXPECT_EQ(row.find(kKey), std::string::npos) << row;

  const std::vector<json> plans = n.events(status, "op_run_plan");
  ASSERT_FALSE(plans.empty()) << out;
  std::vector<std::string> items;
  for (const json& item : plans[0].value("items", json::array())) items.push_back(item.value("desc", ""));
  EXPECT_EQ(items, (std::vector<std::string>{"Create or update one.md", "Create or update two.md",
                                             "Create or update three.md"}))
      << plans[0];
  // The guard's own error, then the run's terminal event with its status.
  const std::vector<json> errors = n.events(status, "op_error");
  ASSERT_EQ(errors.size(), 2u) << out;
  EXPECT_EQ(errors[0].value("error", ""), summary_of(status)) << errors[0];
  EXPECT_EQ(errors[1].value("status", ""), "error") << errors[1];
  // No model turn was asked for: the run ended before its starter and its routes.
  EXPECT_EQ(tool_turns(n.lane), 0u);
}

// The entry's neutral answers for a request with nothing after its heading: the read is unknown
// without a lane call, no studio question is asked, and the run still goes on to its end.
TEST(OperatorStartup, ARequestEmptyAfterItsHeadingIsReadAsUnknownWithoutAQuestionAndStillRuns) {
  EarlyNode n("20000");
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const json status = n.run("## Operator request\n   \n", "empty");
  const std::string out = n.node->output();
  const std::string s = status.value("status", "");
  EXPECT_FALSE(s.empty() || s == "running" || s == "queued") << status << out;
  EXPECT_EQ(count_of(out, "[RequestRead] empty request - nothing to read"), 1u) << out;
  EXPECT_EQ(out.find("[StudioRoute]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[AgenticWork]"), std::string::npos) << out;
  // Neither the request read's question nor the studio's reached the lane.
  for (const char* marker :
       {"Read what someone wrote to an assistant", "Decide what the FINISHED DELIVERABLE"})
    for (const auto& list : {n.lane.side_requests(), n.lane.completions()})
      for (const json& body : list) EXPECT_EQ(body.dump().find(marker), std::string::npos) << marker;
}

}  // namespace
}  // namespace sivo::e2e
