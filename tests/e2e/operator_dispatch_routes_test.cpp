// The routes that end a run without a build, through the node binary and the scripted operator
// lane: a message that needs no tools is one reply (a failed reply is an error, not "done"); a
// status question across the app's systems and a request to operate the app go whole to the
// kernel, whose failure says which route failed; a video the request names in the run's folder
// goes to the skill learner; an app-control action that opens an outside browser waits for the
// person and a "no" runs nothing; a web search hands back its top link to open.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Lane = operator_::testing::ScriptedOperatorLane;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

// The pre-read of a message the model says needs no tools and answers by itself.
json answers_alone() {
  return {{"makes", "words"},     {"interactive", false}, {"changes_files", false},
          {"needs_tools", false}, {"how_much", "small"},  {"answerable_from_the_message_alone", true}};
}

// The pre-read of a request that needs tool work.
json needs_tools() {
  json read = answers_alone();
  read["needs_tools"] = true;
  read["answerable_from_the_message_alone"] = false;
  return read;
}

class OperatorDispatchRoutes : public ::testing::Test {
 protected:
  void start_node(json read, std::vector<json> turns = {}, std::map<std::string, std::string> extra = {}) {
    data_ = work_.path() / "data";
    project_ = work_.path() / "project";
    fs::create_directories(data_ / "models");
    fs::create_directories(project_);
    std::ofstream(data_ / "models" / "scripted.gguf") << "GGUF scripted stand-in";
    lane_ = std::make_unique<Lane>("scripted.gguf", std::move(turns), std::move(read));
    port_ = free_port();
    auto env = operator_node_env(data_, port_, lane_->port());
    // The pre-read is asked of the operator's own lane when the chat lane is elsewhere.
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["HOME"] = (work_.path() / "home").string();
    for (auto& [k, v] : extra) env[k] = v;
    node_ = std::make_unique<NodeProcess>(env, work_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo Server] Headless node running", 30s)) << node_->output();
    owner_ = sign_in_owner_and_guest(port_, node_->output()).owner;
    ASSERT_FALSE(owner_.empty());
  }

  json run(const std::string& task, const std::string& session) {
    return run_operator_task(port_, owner_, task, "scripted.gguf", session, project_);
  }

  void queue(const std::string& task, const std::string& session) {
    const auto queued = OperatorNode{port_}.call("POST", "/api/operator", owner_,
                                                 json{{"task", task},
                                                      {"model", "scripted.gguf"},
                                                      {"session_id", session},
                                                      {"project_dir", project_.string()}}
                                                     .dump());
    ASSERT_EQ(queued.first, 200) << queued.second;
  }

  json ended(const std::string& session) {
    json status;
    wait_until(
        [&] {
          status =
              OperatorNode{port_}.call("GET", "/api/operator/status?session_id=" + session, owner_).second;
          const std::string s = status.is_object() ? status.value("status", "") : "";
          return !s.empty() && s != "running" && s != "started" && s != "queued";
        },
        120s);
    return status;
  }

  // The status the last closed run ended with, as its closing event tells it (the session's status
  // shows an error as waiting for the person).
  std::string closing_status() const {
    std::string status;
    for (const char* type : {"op_panel_done", "op_error"})
      for (const json& e : stored_operator_events(data_, type))
        if (e.contains("status") && e.contains("files_changed")) status = e.value("status", "");
    return status;
  }

  // The kernel turns the lane answered (requests that offered tools).
  size_t kernel_turns() const {
    size_t n = 0;
    for (const json& body : lane_->completions())
      n += body.contains("tools") && body["tools"].is_array() && !body["tools"].empty() ? 1 : 0;
    return n;
  }

  TempDir work_;
  fs::path data_;
  fs::path project_;
  std::unique_ptr<Lane> lane_;
  uint16_t port_ = 0;
  std::unique_ptr<NodeProcess> node_;
  std::string owner_;
};

TEST_F(OperatorDispatchRoutes, AMessageThatNeedsNoToolsIsOneReplyAndAFailedReplyIsAnError) {
  start_node(answers_alone());
  // The reply is the operator's direct answer.
  const std::string marker = "You are Sivo Operator. Answer directly and concisely.";
  lane_->answer_prompts_containing(marker, {"Doing well, thanks for asking!"});
  const json greeted = run("hello there, how are you today", "greet");
  EXPECT_EQ(greeted.value("status", ""), "done") << greeted << node_->output();
  EXPECT_NE(greeted.dump().find("Doing well, thanks for asking!"), std::string::npos) << greeted;
  ASSERT_EQ(lane_->completions_containing(marker).size(), 1u) << node_->output();
  EXPECT_EQ(lane_->completions_containing(marker)[0].value("tools", json::array()), json::array())
      << "a reply offers no tools";
  EXPECT_EQ(kernel_turns(), 0u) << "no kernel turn for a greeting";

  // The lane refuses the reply: the run says it failed, never "done" with the failure as the answer.
  lane_->refuse_prompts_containing(marker, 500);
  const json failed = run("good morning, lovely weather we have", "greet-failed");
  EXPECT_EQ(closing_status(), "error") << failed << node_->output();
  EXPECT_NE(failed.dump().find("Operator reply failed: "), std::string::npos) << failed;
  EXPECT_EQ(kernel_turns(), 0u);
}

TEST_F(OperatorDispatchRoutes, KernelRoutesEndWithTheKernelsAnswerAndNameThemselvesWhenItFails) {
  start_node(
      needs_tools(),
      // The kernel looks with a command, whose exit status the closing can check again.
      {Lane::turn({Lane::tool_call("look", "bash", {{"command", "ls"}})}),
       Lane::turn({Lane::tool_call("done1", "task_complete", {{"summary", "The companion is on."}})})});
  const json answered = run("please turn the mascot companion on for the dashboard", "operate");
  EXPECT_EQ(answered.value("status", ""), "done") << answered << node_->output();
  EXPECT_NE(answered.dump().find("The companion is on."), std::string::npos) << answered;
  EXPECT_NE(
      node_->output().find("[operator] DISPATCH -> agent_kernel_app_control for: please turn the mascot "
                           "companion on for the dashboard"),
      std::string::npos)
      << node_->output();
  ASSERT_GE(kernel_turns(), 1u);
  EXPECT_EQ(node_->output().find("[Operator] workspace for this build: "), std::string::npos)
      << "nothing was prepared for a build";
  EXPECT_NE(lane_->completions().front().dump().find("please turn the mascot companion on"),
            std::string::npos)
      << "the kernel is handed the whole task";

  // Every later kernel turn is refused, as a lane that fails mid-run refuses them.
  lane_->refuse_turns_from(0, 500);
  const json status_failed = run("check the status of my calendar and my email inbox", "status-failed");
  EXPECT_EQ(closing_status(), "error") << status_failed << node_->output();
  EXPECT_NE(status_failed.dump().find("Cross-system tool loop failed: "), std::string::npos) << status_failed;
  EXPECT_NE(
      node_->output().find("[operator] DISPATCH -> agent_kernel_cross_system for: check the status of my "
                           "calendar and my email inbox"),
      std::string::npos);
  const json app_failed = run("please turn the mascot companion on for the dashboard now", "app-failed");
  EXPECT_EQ(closing_status(), "error") << app_failed << node_->output();
  EXPECT_NE(app_failed.dump().find("App-control kernel failed: "), std::string::npos) << app_failed;
  size_t route_errors = 0;
  for (const json& e : stored_operator_events(data_, "op_error"))
    route_errors += e.value("error", json()).is_string() &&
                            e["error"].get<std::string>().starts_with("App-control kernel failed: ") &&
                            !e.contains("status")
                        ? 1
                        : 0;
  EXPECT_EQ(route_errors, 1u) << "the route tells its failure once, before the closing";
}

TEST_F(OperatorDispatchRoutes, AVideoInTheRunsFolderGoesToTheSkillLearner) {
  start_node(needs_tools());
  // Not a video anyone can learn from: the learner says why, and the run ends in error.
  std::ofstream(project_ / "lesson.mp4") << "not a video";
  const json learned = run("learn the skill from the video lesson.mp4", "video");
  EXPECT_EQ(closing_status(), "error") << learned << node_->output();
  EXPECT_NE(learned.dump().find("Did not create a skill from that video: "), std::string::npos) << learned;
  const std::string source = (project_ / "lesson.mp4").string();
  EXPECT_NE(node_->output().find("[operator] DISPATCH -> learn_skill_from_video: " + source),
            std::string::npos)
      << "the clip is found in the run's folder, not the node's own: " << node_->output();
  std::vector<std::string> calls;
  for (const json& e : stored_operator_events(data_, "tool_call"))
    if (e.value("tool", "") == "learn_skill_from_video") calls.push_back(e.value("args_summary", ""));
  EXPECT_EQ(calls, std::vector<std::string>{"source=" + source});
  EXPECT_EQ(kernel_turns(), 0u);

  // A clip that is not there is no source: the run goes its ordinary way.
  queue("learn the skill from the video missing.mp4", "no-video");
  ASSERT_TRUE(wait_until([&] { return kernel_turns() >= 1; }, 90s)) << node_->output();
  EXPECT_EQ(count_of(node_->output(), "DISPATCH -> learn_skill_from_video"), 1u);
  (void)ended("no-video");
}

TEST_F(OperatorDispatchRoutes, AnOutsideAddressWaitsForThePersonANoRunsNothingAndAYesIsAskedOnce) {
  start_node(needs_tools());
  // The owner's open consent question for app control, once one other than `seen` is asked.
  auto pending_question = [&](const std::string& seen) {
    json pending;
    wait_until(
        [&] {
          const auto rows = read_node_column(
              data_ / "sivora.db",
              "SELECT value FROM settings WHERE user_id = 1 AND key = 'op_approval_pending'");
          if (rows.empty()) return false;
          pending = json::parse(rows[0], nullptr, false);
          return pending.is_object() && pending.value("tool", "") == "app_control" &&
                 pending.value("request_id", "") != seen;
        },
        60s);
    return pending;
  };
  auto answer = [&](const json& pending, const std::string& decision) {
    const auto answered = OperatorNode{port_}.call(
        "POST", "/api/operator/approval", owner_,
        json{{"request_id", pending.value("request_id", "")}, {"decision", decision}}.dump());
    ASSERT_EQ(answered.first, 200) << answered.second;
  };
  auto app_control_results = [&] {
    std::vector<std::string> results;
    for (const json& e : stored_operator_events(data_, "tool_result"))
      if (e.value("tool", "") == "app_control")
        results.push_back(e["result"].is_string() ? e["result"].get<std::string>()
                                                  : e["result"].value("output", e["result"].dump()));
    return results;
  };

  queue("navigate to https://example.com", "browser");
  const json pending = pending_question("");
  ASSERT_TRUE(pending.is_object()) << node_->output();
  const std::string reason = "open a URL in the in-app browser: https://example.com";
  EXPECT_EQ(pending.value("description", ""), reason);
  bool waiting_shown = false;
  for (const json& e : stored_operator_events(data_, "op_thinking"))
    waiting_shown = waiting_shown || e.value("label", json()) == json("waiting for approval: " + reason);
  EXPECT_TRUE(waiting_shown) << "the panel says what the run waits for";
  answer(pending, "deny");
  const json refused = ended("browser");
  EXPECT_EQ(closing_status(), "error") << refused;
  const std::string text =
      "[app_control] BLOCKED: you denied approval to " + reason + ". The app-control action was not run.";
  EXPECT_NE(refused.dump().find(text), std::string::npos) << refused;
  EXPECT_EQ(app_control_results(), std::vector<std::string>{text}) << "the action never reached the executor";
  const auto events = read_node_column(
      data_ / "sivora.db", "SELECT value FROM settings WHERE user_id = 1 AND key = 'security_events'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(count_of(events[0], "app_control: " + reason), 1u) << events[0];

  // A yes is the pass the executor's own gate takes: the action goes on to the windows (none is
  // open here) without a second question.
  queue("navigate to https://example.com", "browser-yes");
  const json second = pending_question(pending.value("request_id", ""));
  ASSERT_TRUE(second.is_object()) << node_->output();
  answer(second, "allow_once");
  const json allowed = ended("browser-yes");
  EXPECT_EQ(closing_status(), "error") << allowed;
  const std::vector<std::string> results = app_control_results();
  ASSERT_EQ(results.size(), 2u) << node_->output();
  EXPECT_TRUE(results.back().starts_with("[app_navigate] NOT APPLIED: no app window is connected"))
      << results.back();
  EXPECT_EQ(stored_operator_events(data_, "op_approval_request").size(), 2u) << "one question per run";
}

TEST_F(OperatorDispatchRoutes, AWebSearchHandsBackItsTopLinkAndSaysWhenThereIsNone) {
  std::atomic<bool> empty{false};
  std::atomic<int> searches{0};
  StubHttpServer searxng([&](const StubRequest& r, StubConnection& c) {
    if (r.target.find("lofi") != std::string::npos) ++searches;
    const json results = empty ? json::array()
                               : json::array({{{"title", "Lofi beats"},
                                               {"url", "https://music.example/lofi"},
                                               {"content", "Calm beats to study to."}}});
    c.send_response(200, "application/json", json{{"results", results}}.dump());
  });
  start_node(needs_tools(), {}, {{"SIVO_SEARXNG_URL", "http://127.0.0.1:" + std::to_string(searxng.port())}});
  const json found = run("Find a lofi playlist on youtube and play it", "search");
  EXPECT_EQ(found.value("status", ""), "done") << found << node_->output();
  EXPECT_NE(found.dump().find("web search: \\\"lofi playlist on youtube\\\"\\ntop result to open: "
                              "https://music.example/lofi"),
            std::string::npos)
      << found;
  EXPECT_GE(searches.load(), 1);
  empty = true;
  const json none = run("find a lofi mix on youtube and play it", "search-none");
  EXPECT_EQ(none.value("status", ""), "incomplete") << none << node_->output();
  EXPECT_NE(none.dump().find("result: the search backend returned no openable link"), std::string::npos)
      << none;
  EXPECT_EQ(kernel_turns(), 0u);
}

}  // namespace
}  // namespace sivo::e2e
