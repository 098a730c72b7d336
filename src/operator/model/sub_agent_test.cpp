#include "operator/model/sub_agent.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

const std::vector<std::string> kDesignTools = {"studio_catalog", "search_components", "list_workspaces",
                                               "list_files",     "search_content",    "read_file"};

// A scripted model that answers each call with the next reply text (the last one again once they
// run out), and tools that answer "output of <tool>"; the written files are what the test says.
struct Scripted final : SubAgentServices {
  std::deque<std::string> replies;
  std::vector<json> requests;
  std::vector<std::string> tools_run;
  std::vector<std::string> written;
  boost::asio::awaitable<Result<json>> call_model(json body) override {
    requests.push_back(body);
    if (replies.empty()) co_return fail("the lane is down");
    std::string text = replies.front();
    if (replies.size() > 1) replies.pop_front();
    co_return json{{"message", {{"role", "assistant"}, {"content", text}}}};
  }
  boost::asio::awaitable<std::string> run_tool(std::string tool, json) override {
    tools_run.push_back(tool);
    co_return "output of " + tool;
  }
  std::vector<std::pair<std::string, std::string>> refusals;  // (command, reason) told for the audit
  boost::asio::awaitable<void> audit_refusal(std::string command, std::string reason) override {
    refusals.emplace_back(std::move(command), std::move(reason));
    co_return;
  }
  std::vector<std::string> written_files() const override { return written; }
};

std::string run(Scripted& s, std::string task, std::vector<std::string> tools, uint32_t turns = 2) {
  return sivo::testing::run_awaitable(run_sub_agent(s, {std::move(task), std::move(tools), turns}));
}

TEST(SubAgent, AReadOnlySubAgentWorksWithTheSupportModelAndFallsBackOnTheOperators) {
  struct Case {
    const char* name;
    std::string support, operator_model;
    std::vector<std::string> tools;
    std::string used;  // empty: no model call
    std::string result;
  };
  const std::vector<Case> cases = {
      {"read-only, support model", "helper", "main", kDesignTools, "helper", "brief"},
      {"read-only, no support model", " ", "main", kDesignTools, "main", "brief"},
      {"writes, operator model", "helper", "main", {"read_file", "write_file"}, "main", "brief"},
      {"no model at all", "", "", kDesignTools, "",
       "No support model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
       "dashboard.html?tab=agents to choose a healthy model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.support_model = c.support;
    s.operator_model = c.operator_model;
    s.replies = {"brief"};
    EXPECT_EQ(run(s, "Create a concise design brief.", c.tools), c.result);
    if (c.used.empty()) {
      EXPECT_TRUE(s.requests.empty());
    } else {
      ASSERT_EQ(s.requests.size(), 1u);
      EXPECT_EQ(s.requests[0]["model"], c.used);
      EXPECT_EQ(s.requests[0]["options"]["temperature"], 0.3);
      EXPECT_EQ(s.requests[0]["options"]["num_predict"], 4096);
    }
  }
}

// A model that keeps calling tools spends exactly its turns; a tool outside the list is refused
// with the list, and the pass ends with its summary.
TEST(SubAgent, AModelThatKeepsCallingToolsSpendsItsTurnsAndGetsItsRefusalsAsResults) {
  Scripted s;
  s.support_model = "helper";
  s.replies = {
      "<tool_call>{\"name\":\"list_files\",\"args\":{\"path\":\".\"}}</tool_call>"
      "<tool_call>{\"name\":\"write_file\",\"args\":{\"path\":\"x.html\",\"content\":\"x\"}}</tool_call>"};
  const std::string result = run(s, "Create a concise design brief for this build task.\n\nTask:   make  a site",
                                 kDesignTools);
  EXPECT_EQ(result,
            "Sub-agent finished this pass. Focused on: Create a concise design brief for this build task. Task: "
            "make a site");
  ASSERT_EQ(s.requests.size(), 2u);
  EXPECT_EQ(s.tools_run, (std::vector<std::string>{"list_files", "list_files"})) << "write_file never ran";
  const json& last = s.requests[1]["messages"].back();
  EXPECT_EQ(last["role"], "user");
  const std::string told = last["content"];
  EXPECT_TRUE(told.starts_with("Tool results:\n[list_files] output of list_files\n---\n[write_file] BLOCKED: tool "
                               "not available to sub-agent. Allowed: studio_catalog, search_components, "
                               "list_workspaces, list_files, search_content, read_file"))
      << told;
  EXPECT_TRUE(told.ends_with("\n\n[Sub-agent: 1/2 iterations used]")) << told;
  EXPECT_EQ(s.requests[1]["messages"][2]["role"], "assistant") << "a text-protocol reply joins the thread";
}

// A command the shell screen refuses never runs; the refusal is its result and is told for the
// audit log.
TEST(SubAgent, ARefusedCommandIsToldForTheAuditAndNeverRuns) {
  Scripted s;
  s.support_model = "helper";
  const auto& refusals = s.refusals;
  s.replies = {"<tool_call>{\"name\":\"bash\",\"args\":{\"command\":\"sudo reboot\"}}</tool_call>", "done"};
  (void)run(s, "Check the build.", {"bash"});
  EXPECT_TRUE(s.tools_run.empty()) << "the refused command never ran";
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].first, "sudo reboot");
  EXPECT_TRUE(refusals[0].second.starts_with("BLOCKED: dangerous command pattern detected ('reboot')"))
      << refusals[0].second;
  ASSERT_GE(s.requests.size(), 2u);
  const std::string told = s.requests[1]["messages"].back()["content"];
  EXPECT_NE(told.find("[bash] " + refusals[0].second), std::string::npos) << told;
}

TEST(SubAgent, AModelErrorIsTheResultAndAPathOnlyTaskGetsItsPath) {
  {
    Scripted s;
    s.support_model = "helper";
    EXPECT_EQ(run(s, "Create a concise design brief.", kDesignTools), "Sub-agent model error: the lane is down");
  }
  sivo::testing::TempDir dir;
  Scripted s;
  s.operator_model = "main";
  s.written = {(dir.path() / "site" / "index.html").string()};
  s.replies = {"I wrote the page."};
  const std::string task = "Create " + (dir.path() / "site" / "index.html").string() +
                           " and reply with only the exact directory path.";
  EXPECT_EQ(run(s, task, {"write_file", "read_file"}), (dir.path() / "site").string());
}

TEST(SubAgent, TheToolLinesLeaveOutPythonToolsWithoutAnInterpreter) {
  const std::vector<std::string> tools = {"read_file", "compute", "python", "bash"};
  EXPECT_EQ(agent_tool_lines(tools, true),
            (std::vector<std::string>{"- read_file", "- compute", "- python", "- bash"}));
  EXPECT_EQ(agent_tool_lines(tools, false), (std::vector<std::string>{"- read_file", "- bash"}));
  Scripted s;
  s.support_model = "helper";
  s.python = false;
  s.replies = {"done"};
  run(s, "look", tools);
  const std::string system = s.requests.at(0)["messages"][0]["content"];
  EXPECT_NE(system.find("LIMITED set of tools:\n- read_file\n- bash\n\n"), std::string::npos) << system;
  EXPECT_NE(system.find("You have 2 iterations maximum."), std::string::npos);
}

}  // namespace
}  // namespace sivo::operator_

namespace sivo::operator_ {
namespace {

// A focus line is the task on one line; a longer one shows where it was cut and keeps the limit.
TEST(SubAgent, AFocusLineIsSquashedAndACutOneEndsInAnEllipsis) {
  const std::string letters(200, 'a');
  const struct {
    std::string text;
    size_t limit;
    std::string squashed;
  } kCases[] = {
      {"  one \t\n two\n\n  three  ", 150, "one two three"},
      {letters, 150, std::string(147, 'a') + "..."},
      {std::string(150, 'b'), 150, std::string(150, 'b')},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, "\xC3\xA9..."},  // whole characters are kept
  };
  for (const auto& c : kCases) EXPECT_EQ(squash_whitespace_and_truncate(c.text, c.limit), c.squashed) << c.text;
}

}  // namespace
}  // namespace sivo::operator_
