#include "api/chat/operator_record_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sivo::api::chat {
namespace {

using json = nlohmann::json;

TEST(OperatorRecord, InternalAndCanarySessionsAreNotListed) {
  const struct {
    json row;
    bool listed;
  } cases[] = {
      {{{"id", "s-1"}, {"title", "Make a page"}, {"summary", "done"}}, true},
      {{{"id", "deploy-canary-1712"}, {"title", "x"}}, false},
      {{{"id", "   __canary7"}, {"title", "x"}}, false},
      {{{"id", "sivo-internal-warm"}}, false},
      {{{"id", "s-2"}, {"title", "check sivo-deploy-canary"}}, false},
      {{{"id", "s-3"}, {"title", "canary_4 run"}, {"summary", "containing the exact text"}}, false},
      {{{"id", "s-4"}, {"title", "canary_x run"}, {"summary", "containing the exact text"}}, true},
      {{{"id", "s-5"}, {"title", "canary_4 run"}, {"summary", "ordinary"}}, true},
      {{{"title", "no id at all"}}, true},
  };
  for (const auto& c : cases) {
    const json listed = visible_operator_sessions(json::array({c.row}));
    EXPECT_EQ(listed.size(), c.listed ? 1u : 0u) << c.row.dump();
  }
  // A listed row is redacted for the chat: a secret in its summary does not reach the page.
  const json listed = visible_operator_sessions(
      json::array({json{{"id", "s-6"}, {"title", "Deploy"}, {"summary", "done\npassword: hunter2"}}}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "s-6");
  EXPECT_EQ(listed[0]["title"], "Deploy");
  EXPECT_EQ(listed[0]["summary"].get<std::string>().find("hunter2"), std::string::npos) << listed.dump();
}

TEST(OperatorRecord, TextWrittenForTheModelIsMarkedButErrorsNever) {
  const struct {
    json payload;
    bool model;
  } cases[] = {
      {{{"type", "op_thinking"}, {"label", "Reading the page"}}, false},
      {{{"type", "op_thinking"}, {"text", "Set SIVO_MODE first"}}, true},
      {{{"type", "op_thinking"}, {"message", "Now call task_complete with the summary"}}, true},
      {{{"type", "op_thinking"}, {"content", "Not Done Yet. You MUST fix it"}}, false},  // one phrase group
      {{{"type", "op_thinking"}, {"content", "Not done yet. Call it again with the fix"}}, true},
      {{{"type", "op_error"}, {"content", "Not done yet: call task_complete when it passes"}}, false},
      {{{"type", "op_step_failed"}, {"content", "SIVO_ leaked"}}, false},
      // A call written as name(arg=value) is one point; with a path of tool names, two.
      {{{"type", "op_thinking"}, {"summary", "run write_file(path=a.txt)"}}, false},
      {{{"type", "op_thinking"}, {"summary", "run write_file(path=a.txt) via edit_file/write_file"}}, true},
      {{{"type", "op_thinking"}, {"summary", "see notes/plan (x=1) and src/main"}}, false},
      {{{"type", "op_thinking"}, {"content", "[feedback truncated] available tools: read_file"}}, true},
      {{{"type", "op_thinking"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_model_facing_event(c.payload), c.model) << c.payload.dump();
}

TEST(OperatorRecord, OneCanaryEventHidesItsWholeSessionAndOthersStay) {
  auto event = [](const std::string& session, json payload) {
    return json{{"created_at", "2026-01-01 10:00:00"},
                {"event_type", payload.value("type", "")},
                {"payload", std::move(payload)},
                {"session_id", session}};
  };
  const json events = json::array({
      event("a", {{"type", "op_run_started"}, {"label", "Started"}}),
      event("b", {{"type", "op_run_started"}, {"label", "Started"}}),
      event("a", {{"type", "op_thinking"}, {"text", "note sivo-deploy-canary here"}}),
      event("b", {{"type", "op_thinking"}, {"message", "Then call task_complete"}}),
      event("", {{"type", "op_thinking"}, {"operator_session_id", "a"}, {"label", "late"}}),
      event("", {{"type", "op_thinking"}, {"session_id", "deploy-canary-9"}, {"label", "x"}}),
  });
  const json shown = visible_operator_history(events);
  ASSERT_EQ(shown.size(), 2u) << shown.dump();
  EXPECT_EQ(shown[0]["session_id"], "b");
  EXPECT_FALSE(shown[0].contains("audience"));
  EXPECT_EQ(shown[1]["audience"], "model");
  EXPECT_EQ(shown[1]["payload"], events[3]["payload"]) << "nothing else of a marked event changes";
  EXPECT_EQ(visible_operator_history(json::array()), json::array());
}

}  // namespace
}  // namespace sivo::api::chat
