// Operator call checks: which transport errors mean an interrupted lane, the phase names, empty
// reply messages, tool-field estimates and the forced fit on its worked examples.
#include "operator/model/operator_call_checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/testing/context_messages.h"
#include "core/log.h"
#include "providers/provider_wire.h"

namespace sivo::operator_ {
namespace {

using context::testing::msg;
using context::testing::tok;
using nlohmann::json;

TEST(OperatorCallChecks, LaneMessagesAreFlattenedAndLateSystemMessagesDemoted) {
  struct Case {
    const char* name;
    json messages;
    json want;
    size_t demoted;
  };
  const json parts = json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}});
  const Case cases[] = {
      {"first system kept, later ones noted",
       json::array(
           {msg("system", "rules"), msg("user", "hi"), msg("system", "late"), msg("system", "later")}),
       json::array({msg("system", "rules"), msg("user", "hi"), msg("user", "[system note] late"),
                    msg("user", "[system note] later")}),
       2},
      {"a system message after a non-object entry is not the first",
       json::array({"stray", msg("system", "late")}),
       json::array({"stray", msg("user", "[system note] late")}), 1},
      {"parts become lines of text", json::array({{{"role", "user"}, {"content", parts}}}),
       json::array({msg("user", "a\nb")}), 0},
      {"plain text without template tokens is left alone", json::array({msg("user", "  spaced  ")}),
       json::array({msg("user", "  spaced  ")}), 0},
      {"a system message without text content only changes role",
       json::array({msg("user", "hi"), {{"role", "system"}, {"content", 7}}}),
       json::array({msg("user", "hi"), {{"role", "user"}, {"content", 7}}}), 1},
  };
  for (const auto& c : cases) {
    json messages = c.messages;
    EXPECT_EQ(normalize_lane_messages(messages), c.demoted) << c.name;
    EXPECT_EQ(messages, c.want) << c.name;
  }
}

TEST(OperatorCallChecks, TransportErrorsByKind) {
  struct Case {
    HttpErrorKind kind;
    bool interruption;
    std::string_view phase;
  };
  const Case cases[] = {
      {HttpErrorKind::connect_refused, true, "connection failure"},
      {HttpErrorKind::connect_failed, true, "connection failure"},
      {HttpErrorKind::connect_timeout, true, "request timeout"},
      {HttpErrorKind::first_byte_timeout, true, "request timeout"},
      // A time-out while the answer body was being read is still a time-out.
      {HttpErrorKind::idle_timeout, true, "request timeout"},
      {HttpErrorKind::total_timeout, true, "request timeout"},
      {HttpErrorKind::send_failed, true, "request transport failure"},
      {HttpErrorKind::stream_dropped, false, "request transport failure"},
      {HttpErrorKind::http_status, false, "request transport failure"},
      {HttpErrorKind::cancelled, false, "request transport failure"},
      {HttpErrorKind::other, false, "request transport failure"},
  };
  for (const auto& c : cases) {
    HttpError error{c.kind, "x", 0, {}};
    EXPECT_EQ(is_lane_interruption(error), c.interruption) << http_error_kind_name(c.kind);
    EXPECT_EQ(transport_failure_phase(error), c.phase) << http_error_kind_name(c.kind);
  }
}

TEST(OperatorCallChecks, EmptyMessagesAndOptionalReplies) {
  const std::pair<json, bool> cases[] = {
      {json{{"role", "assistant"}}, true},
      {json{{"content", nullptr}}, true},
      {json{{"content", " \n\t"}}, true},
      {json{{"content", json::array({{{"type", "text"}, {"text", "hi"}}})}}, true},
      {json{{"content", 5}}, true},
      {json::array(), true},
      {json{{"content", " ok "}}, false},
  };
  for (const auto& [message, empty] : cases) EXPECT_EQ(message_content_empty(message), empty) << message;

  EXPECT_FALSE(normalize_optional_reply(std::nullopt));
  auto reply = normalize_optional_reply(json{{"role", "assistant"}, {"content", "<think>x</think>hello"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["content"], "hello");
}

TEST(OperatorCallChecks, ToolFieldTokensSumThePresentFields) {
  EXPECT_EQ(estimate_tool_field_tokens("m", json{{"messages", json::array()}, {"model", "m"}}), 0u);
  const json tools = json::array({{{"type", "function"}, {"function", {{"name", "read_file"}}}}});
  const json with_tools{{"tools", tools}, {"tool_choice", "auto"}};
  const uint32_t expected =
      context::estimate_value_tokens("m", tools) + context::estimate_value_tokens("m", "auto");
  EXPECT_GT(expected, 0u);
  EXPECT_EQ(estimate_tool_field_tokens("m", with_tools), expected);
  json all = with_tools;
  all["functions"] = json::array({"f"});
  all["function_call"] = "auto";
  all["response_format"] = {{"type", "json_object"}};
  EXPECT_EQ(estimate_tool_field_tokens("m", all),
            expected + context::estimate_value_tokens("m", all["functions"]) +
                context::estimate_value_tokens("m", "auto") +
                context::estimate_value_tokens("m", all["response_format"]));
}

// A plan whose content budget is exactly `limit` tokens (no reply room, no margin).
context::ContextPlan exact_plan(uint32_t limit) { return context::ContextPlan{limit, 0, 0, 0.0f}; }

// system + `turns` history turns (user/assistant of `half` tokens each) + the live user message.
context::MessageList conversation(uint32_t system, size_t turns, uint32_t half, uint32_t live) {
  context::MessageList m{msg("system", tok(system))};
  for (size_t turn = 0; turn < turns; ++turn) {
    m.push_back(msg("user", tok(half)));
    m.push_back(msg("assistant", tok(half)));
  }
  m.push_back(msg("user", tok(live)));
  return m;
}

TEST(OperatorCallChecks, ForceFitKeepsSlackUnderTheLimit) {
  struct Case {
    uint32_t limit, system, live;
    size_t turns;
    uint32_t half;
    size_t kept_turns;
  };
  // limit 8,000 with 2,000 outside the history: slack 3,000, target 5,000 (one 3,000 turn stays).
  // limit 20,000 with 1,000 outside: slack capped at 4,096, target 15,904 (fourteen 1,000 turns).
  const Case cases[] = {
      {8000, 1000, 1000, 4, 1500, 1},
      {20000, 500, 500, 30, 500, 14},
  };
  for (const auto& c : cases) {
    auto messages = conversation(c.system, c.turns, c.half, c.live);
    context::ContextPlan plan = exact_plan(c.limit);
    log::Capture capture;
    EXPECT_TRUE(force_fit_messages("m", messages, plan)) << c.limit;
    EXPECT_EQ(messages.size(), 2 + 2 * c.kept_turns) << c.limit;
    EXPECT_EQ(plan.used_tokens, context::estimate_prompt_tokens("m", messages));
    EXPECT_LE(plan.used_tokens, c.limit);
    EXPECT_EQ(messages.front()["content"], tok(c.system));
    EXPECT_EQ(messages.back()["content"], tok(c.live));
    EXPECT_FALSE(capture.contains(log::Stream::out, "cannot fit"));
  }
}

TEST(OperatorCallChecks, ForceFitLeavesAFittingPromptAlone) {
  auto messages = conversation(100, 2, 100, 100);
  const auto before = messages;
  context::ContextPlan plan = exact_plan(8000);
  EXPECT_FALSE(force_fit_messages("m", messages, plan));
  EXPECT_EQ(messages, before);
  EXPECT_EQ(plan.used_tokens, context::estimate_prompt_tokens("m", before));

  context::ContextPlan no_limit = exact_plan(0);  // nothing can be computed: nothing changes
  EXPECT_FALSE(force_fit_messages("m", messages, no_limit));
  EXPECT_EQ(messages, before);
}

TEST(OperatorCallChecks, ForceFitThatCannotFitSaysSo) {
  auto messages = conversation(9000, 2, 100, 100);
  context::ContextPlan plan = exact_plan(8000);
  log::Capture capture;
  EXPECT_TRUE(force_fit_messages("m", messages, plan));
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_TRUE(capture.contains(log::Stream::out,
                               "[ContextFit] cannot fit: prompt_tokens=9100 limit=8000 window=8000 "
                               "reply_room=0 messages=2 dropped_turns=2 - only the system block and the "
                               "live message remain, so nothing more can go"));
}

TEST(OperatorCallChecks, ABlockTranscriptGoesOnTheOpenAIWire) {
  const json messages = json::array(
      {{{"role", "system"}, {"content", "sys"}},
       {{"role", "assistant"},
        {"content",
         json::array(
             {{{"type", "text"}, {"text", "writing"}},
              {{"type", "tool_use"}, {"id", "c1"}, {"name", "write_file"}, {"input", {{"path", "a"}}}}})}},
       {{"role", "user"},
        {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "OK"}},
                                 {{"type", "text"}, {"text", "next"}}})}},
       {{"role", "user"}, {"content", "plain"}}});
  const json wire = providers::openai_wire_messages(messages);
  ASSERT_EQ(wire.size(), 5u) << wire.dump();
  EXPECT_EQ(wire[1]["content"], "writing");
  EXPECT_EQ(wire[1]["tool_calls"][0]["function"]["arguments"], R"({"path":"a"})");
  EXPECT_EQ(wire[2], json({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "OK"}}));
  EXPECT_EQ(wire[3], json({{"role", "user"}, {"content", "next"}}));
  EXPECT_EQ(wire[4], messages[3]);
  const json body = without_private_keys({{"model", "m"}, {"_telemetry_quiet_stream", true}, {"_x", 1}});
  EXPECT_EQ(body, json({{"model", "m"}}));
}

}  // namespace
}  // namespace sivo::operator_
