// The operator's recall tools through the built binary: a run whose scripted model asks
// recall_memory finds its own account's stored memory (never another account's), and
// session_brief reports the files the run changed (none: its writes were refused).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

// What the model read back for the call of that id.
std::string tool_result(const ScriptedOperatorLane& lane, const std::string& call_id) {
  for (const auto& body : lane.completions())
    for (const auto& m : body.value("messages", json::array()))
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id)
        return m.value("content", "");
  return "";
}

TEST(OperatorRecallTools, RecallFindsTheRunsOwnAccountsMemoryAndTheBriefListsOnlyRealChanges) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  const json recall = {{"query", "harbour ferry"}};
  ScriptedOperatorLane lane(
      "scripted-operator",
      // A turn that only looked is followed by two that must write: the first brief is held back
      // and asked again.
      {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "call_write", "write_file", {{"path", "index.html"}, {"content", "<p>Ferry times.</p>"}})}),
       ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call("call_recall", "recall_memory", recall)}),
       ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "call_rewrite", "write_file", {{"path", "index.html"}, {"content", "<p>Ferry times.</p>"}})}),
       ScriptedOperatorLane::turn(
           {ScriptedOperatorLane::tool_call("call_brief_held", "session_brief", json::object())}),
       ScriptedOperatorLane::turn(
           {ScriptedOperatorLane::tool_call("call_brief", "session_brief", json::object())}),
       ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call("call_done", "task_complete",
                                                                   {{"summary", "Wrote the ferry page."}})})},
      {{"makes", "nothing"},
       {"interactive", false},
       {"changes_files", false},
       {"needs_tools", true},
       {"how_much", "small"},
       {"answerable_from_the_message_alone", false},
       {"say", "The ferry page is written."}});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_ALL_TOOLS"] = "1";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.guest.empty());
  const OperatorNode n{port};
  ASSERT_EQ(
      n.call("POST", "/api/memory", tokens.owner,
             json{{"key", "ferry_time"}, {"value", "The harbour ferry leaves at 07:15 from pier 4"}}.dump())
          .first,
      200);
  ASSERT_EQ(
      n.call("POST", "/api/memory", tokens.guest,
             json{{"key", "ferry_time"}, {"value", "The harbour ferry of robin leaves at 09:40"}}.dump())
          .first,
      200);

  const json provider = scripted_provider(lane.port(), "scripted-operator", "sk-recall-e2e");
  ASSERT_EQ(n.call("POST", "/api/providers", tokens.owner, provider.dump()).first, 200);
  const auto queued = n.call(
      "POST", "/api/operator", tokens.owner,
      json{{"task", "write a page with the harbour ferry times"}, {"model", "remote/scripted-operator"}}
          .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 120s);
  ASSERT_TRUE(ended) << done << node.output();

  const std::string recalled = tool_result(lane, "call_recall");
  EXPECT_NE(recalled.find("07:15 from pier 4"), std::string::npos) << recalled;
  EXPECT_EQ(recalled.find("09:40"), std::string::npos) << "another account's memory: " << recalled;
  // This run reads nothing as its own folder, so its writes are refused; the brief lists no file
  // for them.
  EXPECT_NE(tool_result(lane, "call_write").find("no file was touched"), std::string::npos);
  const std::string brief = tool_result(lane, "call_brief");
  EXPECT_NE(brief.find("## Session Brief\n\n### Files Changed\nNo files changed."), std::string::npos)
      << brief;
}

}  // namespace
}  // namespace sivo::e2e
