// Decision reads against the real llama-server with the tiny model: the words are noise, but a
// grammar compiled from a schema, or the schema as a strict response format, must bring back one
// JSON object that follows the schema, with its keys in the schema's "required" order.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "chat/decide/decision_call.h"
#include "chat/decide/lane_busy.h"
#include "chat/decide/schema_grammar.h"
#include "chat/decide/semantic_read.h"
#include "chat/local/testing/tiny_engine.h"
#include "core/json.h"
#include "core/testing/run_awaitable.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class DecideLiveLane : public testing::TinyEngineSuite<DecideLiveLane, 2> {
 protected:
  DecisionLanes lanes() {
    DecisionLanes l{.reach = LocalReach{.http = http_, .api_keys = &keys_}, .holds = &holds_};
    l.decisions_share_chat_lane = true;
    l.decision_slot = 1;
    l.main_lane_port = port_;
    l.operator_lane_port = port_;
    return l;
  }
  HttpClient http_;
  lanes::PortHolds holds_;
};

// Keys whose alphabetical order differs from the required order, so an object re-sorted anywhere
// on the way would show. No free-text value: the tiny model's noise would run past any token limit
// inside a string.
const json kOrderedSchema = {
    {"type", "object"},
    {"additionalProperties", false},
    {"properties",
     {{"zeta", {{"type", "boolean"}}},
      {"alpha", {{"type", "string"}, {"enum", {"yes", "no"}}}},
      {"count", {{"type", "integer"}}},
      {"tags",
       {{"type", "array"},
        {"maxItems", 2},
        {"items",
         {{"type", "object"},
          {"properties", {{"k", {{"type", "string"}, {"enum", {"x", "y"}}}}}},
          {"required", {"k"}}}}}},
      {"done", {{"type", "boolean"}}}}},
    {"required", {"zeta", "alpha", "count", "tags", "done"}}};

std::vector<std::string> keys_in_order(const std::string& text) {
  std::vector<std::string> keys;
  auto parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return keys;
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(DecideLiveLane, AGrammarGivesJsonInTheSchemasKeyOrder) {
  const json messages = json::array({{{"role", "user"}, {"content", "Describe the weather."}}});
  const json body = semantic_lane_body(messages, kOrderedSchema, 200, 1);
  ASSERT_TRUE(body.contains("grammar"));
  auto reply = sivo::testing::run_awaitable(post_semantic_lane_read(lanes(), port_, body, 60s));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const std::vector<std::string> expected = {"zeta", "alpha", "count", "tags", "done"};
  EXPECT_EQ(keys_in_order(reply->text), expected) << reply->text;
  const json parsed = json::parse(reply->text);
  EXPECT_TRUE(parsed["zeta"].is_boolean());
  EXPECT_TRUE(parsed["alpha"] == "yes" || parsed["alpha"] == "no") << reply->text;
  EXPECT_TRUE(parsed["count"].is_number_unsigned()) << reply->text;
  EXPECT_LE(parsed["count"].get<uint64_t>(), 999999u);
  EXPECT_LE(parsed["tags"].size(), 2u);
  const json x = {{"k", "x"}}, y = {{"k", "y"}};
  for (const json& tag : parsed["tags"]) EXPECT_TRUE(tag == x || tag == y) << reply->text;
  EXPECT_TRUE(parsed["done"].is_boolean());
  // The compact layout: no white space but the single space after each colon and comma.
  EXPECT_EQ(reply->text.find(": ") != std::string::npos, true);
  EXPECT_EQ(reply->text.find('\n'), std::string::npos);
}

TEST_F(DecideLiveLane, ASchemaOutsideTheGrammarGoesAsAStrictResponseFormat) {
  json schema = {{"type", "object"},
                 {"additionalProperties", false},
                 {"properties", {{"pick", {{"type", "string"}, {"enum", {"left", "right"}}}}, {"score", {{"type", "number"}}}}},
                 {"required", {"pick", "score"}}};
  const json messages = json::array({{{"role", "user"}, {"content", "Pick a side."}}});
  const json body = semantic_lane_body(messages, schema, 48, 1);
  ASSERT_FALSE(body.contains("grammar"));
  ASSERT_EQ(body["response_format"]["json_schema"]["name"], "turn_read");
  auto reply = sivo::testing::run_awaitable(post_semantic_lane_read(lanes(), port_, body, 60s));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const json parsed = json::parse(reply->text, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << reply->text;
  EXPECT_TRUE(parsed["pick"] == "left" || parsed["pick"] == "right") << reply->text;
  EXPECT_TRUE(parsed["score"].is_number()) << reply->text;
}

TEST_F(DecideLiveLane, AnIdleLaneIsNotBusyAndAStrictDecisionFollowsItsSchema) {
  auto busy = sivo::testing::run_awaitable(probe_lane_slots_busy(lanes().reach, 1, port_));
  EXPECT_EQ(busy, std::nullopt);

  const json schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", json::array({"pick"})},
      {"properties", {{"pick", {{"type", "string"}, {"enum", json::array({"yes", "no"})}}}}}};
  DecisionRequest request{.time_limit_secs = 60,
                          .messages = json::array({{{"role", "user"}, {"content", "Is water wet?"}}}),
                          .schema = schema,
                          .max_tokens = 48,
                          .port = port_};
  auto answer = sivo::testing::run_awaitable(ask_decision_lanes(lanes(), request));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  auto parsed = parse_json(*answer);
  ASSERT_TRUE(parsed.has_value() && parsed->is_object()) << *answer;
  const std::string pick = (*parsed)["pick"];
  EXPECT_TRUE(pick == "yes" || pick == "no") << *answer;
  EXPECT_EQ(parsed->size(), 1u) << *answer;
}

}  // namespace
}  // namespace sivo::chat
