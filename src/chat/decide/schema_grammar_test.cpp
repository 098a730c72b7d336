// The schema-to-grammar translation (key order, the subset's edges, nested object rules, the int
// rule), the constraint label, the timing line and the decision-lane switch.
#include "chat/decide/schema_grammar.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace sivo::chat {
namespace {

using nlohmann::json;

json object_schema(json properties, json required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

json with_max_items(json array_schema, int max_items) {
  array_schema["maxItems"] = max_items;
  return array_schema;
}

const std::string kFixedTail =
    "jstr ::= \"\\\"\" jchar* \"\\\"\"\n"
    "jchar ::= [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ([\"\\\\/bfnrt] | \"u\" [0-9a-fA-F]{4})\n";

TEST(SchemaGrammar, KeysFollowTheRequiredOrderInOneCompactLayout) {
  const json schema =
      object_schema({{"b", {{"type", "string"}}}, {"a", {{"type", "boolean"}}}}, json::array({"a", "b"}));
  const auto grammar = grammar_from_json_schema(schema);
  ASSERT_TRUE(grammar.has_value());
  EXPECT_EQ(*grammar, "root ::= \"{\\\"a\\\": \" b \", \\\"b\\\": \" jstr \"}\"\n"
                      "b ::= \"true\" | \"false\"\n"
                      "sn ::= \"null\" | jstr\n" +
                          kFixedTail);

  const json reversed =
      object_schema({{"a", {{"type", "boolean"}}}, {"b", {{"type", "string"}}}}, json::array({"b", "a"}));
  const auto other = grammar_from_json_schema(reversed);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->starts_with("root ::= \"{\\\"b\\\": \" jstr \", \\\"a\\\": \" b \"}\"\n")) << *other;
}

TEST(SchemaGrammar, SchemasOutsideTheSubsetGiveNothing) {
  const json str = {{"type", "string"}};
  const json strings = {{"type", "array"}, {"items", {{"type", "string"}}}};
  const struct {
    const char* name;
    json schema;
  } cases[] = {
      {"missing from required", object_schema({{"a", str}, {"b", str}}, json::array({"a"}))},
      {"required names an absent property", object_schema({{"a", str}}, json::array({"b"}))},
      {"empty required", object_schema(json::object(), json::array())},
      {"not an object type", {{"type", "array"}, {"properties", {{"a", str}}}, {"required", {"a"}}}},
      {"maxItems absent", object_schema({{"l", strings}}, json::array({"l"}))},
      {"maxItems 0", object_schema({{"l", with_max_items(strings, 0)}}, json::array({"l"}))},
      {"maxItems 10", object_schema({{"l", with_max_items(strings, 10)}}, json::array({"l"}))},
      {"number type", object_schema({{"n", {{"type", "number"}}}}, json::array({"n"}))},
      {"string alone in a type list", object_schema({{"s", {{"type", {"string"}}}}}, json::array({"s"}))},
      {"enum member with a space", object_schema({{"e", {{"enum", {"a b"}}}}}, json::array({"e"}))},
      {"enum member not ASCII", object_schema({{"e", {{"enum", {"caf\u00e9"}}}}}, json::array({"e"}))},
      {"empty enum member", object_schema({{"e", {{"enum", {""}}}}}, json::array({"e"}))},
      {"key with a quote", object_schema({{"a\"", str}}, json::array({"a\""}))},
      {"no type", object_schema({{"x", json::object()}}, json::array({"x"}))},
  };
  for (const auto& c : cases) EXPECT_FALSE(grammar_from_json_schema(c.schema).has_value()) << c.name;
}

TEST(SchemaGrammar, ArraysEnumsAndNullableStrings) {
  const json schema = object_schema(
      {{"one", {{"type", "array"}, {"maxItems", 1}, {"items", {{"type", "string"}}}}},
       {"pick", {{"type", "string"}, {"enum", {"yes", "no"}}}},
       {"none", {{"enum", json::array()}}},
       {"maybe", {{"type", {"null", "string", 3}}}},
       {"maybe2", {{"type", {"string", "null"}}}}},
      json::array({"one", "pick", "none", "maybe", "maybe2"}));
  const auto grammar = grammar_from_json_schema(schema);
  ASSERT_TRUE(grammar.has_value());
  EXPECT_NE(grammar->find(R"(("[]" | "[" jstr (", " jstr){0,0} "]"))"), std::string::npos) << *grammar;
  EXPECT_NE(grammar->find(R"(("\"yes\"" | "\"no\""))"), std::string::npos) << *grammar;
  EXPECT_NE(grammar->find(R"(\"none\": " ())"), std::string::npos) << *grammar;
  EXPECT_NE(grammar->find(R"(\"maybe\": " sn)"), std::string::npos) << *grammar;
  EXPECT_NE(grammar->find(R"(\"maybe2\": " sn)"), std::string::npos) << *grammar;
  EXPECT_EQ(grammar->find("int ::="), std::string::npos) << "no integer property, no int rule";
}

TEST(SchemaGrammar, ArraysOfObjectsBecomeNumberedRulesAtTheTopLevelOnly) {
  const json item = object_schema({{"n", {{"type", "integer"}}}}, json::array({"n"}));
  const json list = {{"type", "array"}, {"maxItems", 4}, {"items", item}};
  const json schema = object_schema({{"first", list}, {"second", list}}, json::array({"first", "second"}));
  const auto grammar = grammar_from_json_schema(schema);
  ASSERT_TRUE(grammar.has_value());
  EXPECT_NE(grammar->find(R"(("[]" | "[" o1 (", " o1){0,3} "]"))"), std::string::npos) << *grammar;
  EXPECT_NE(grammar->find(R"(("[]" | "[" o2 (", " o2){0,3} "]"))"), std::string::npos) << *grammar;
  const size_t o1 = grammar->find("\no1 ::= \"{\\\"n\\\": \" int \"}\"\n");
  const size_t o2 = grammar->find("\no2 ::= ");
  ASSERT_NE(o1, std::string::npos) << *grammar;
  ASSERT_NE(o2, std::string::npos) << *grammar;
  EXPECT_LT(o1, o2);
  EXPECT_LT(o2, grammar->find("\nb ::= "));
  // An integer found only inside an item object still brings the int rule.
  EXPECT_NE(grammar->find("\nint ::= \"0\" | [1-9] [0-9]{0,5}\n"), std::string::npos) << *grammar;

  // An array of objects inside an item object is outside the subset.
  const json deep_item = object_schema({{"inner", list}}, json::array({"inner"}));
  const json deep = object_schema({{"outer", {{"type", "array"}, {"maxItems", 2}, {"items", deep_item}}}},
                                  json::array({"outer"}));
  EXPECT_FALSE(grammar_from_json_schema(deep).has_value());
}

TEST(ConstraintLabel, GrammarWinsOverResponseFormat) {
  EXPECT_EQ(constraint_mode_label({{"grammar", nullptr}, {"response_format", {}}}), "compact-grammar");
  EXPECT_EQ(constraint_mode_label({{"response_format", {}}}), "response_format");
  EXPECT_EQ(constraint_mode_label({{"messages", json::array()}}), "free-form");
}

TEST(SemanticLaneTimings, ReadsTheTimingsOrMinusOne) {
  const json reply = {{"timings", {{"prompt_n", 12.9}, {"prompt_ms", 3.6}, {"predicted_n", 4}, {"predicted_ms", "x"}}}};
  EXPECT_EQ(semantic_lane_timings_line("compact-grammar", 18082, 41, reply),
            "[SemanticLane] path=compact-grammar port=18082 wall_ms=41 prompt_n=12 prompt_ms=4 predicted_n=4 "
            "predicted_ms=-1");
  EXPECT_EQ(semantic_lane_timings_line("free-form", 18080, 0, json::object()),
            "[SemanticLane] path=free-form port=18080 wall_ms=0 prompt_n=-1 prompt_ms=-1 predicted_n=-1 "
            "predicted_ms=-1");
  EXPECT_DOUBLE_EQ(ollama_duration_ms({{"eval_duration", 2500000}}, "eval_duration"), 2.5);
  EXPECT_DOUBLE_EQ(ollama_duration_ms({{"eval_duration", "2500000"}}, "eval_duration"), -1);
  EXPECT_DOUBLE_EQ(ollama_duration_ms(json::object(), "prompt_eval_duration"), -1);
}

TEST(DecisionLaneSwitch, ExactWordsAfterTrimming) {
  const std::pair<const char*, bool> cases[] = {{" yes ", true}, {"1", true},  {"true", true}, {"on", true},
                                                {"Yes", false},  {"TRUE", false}, {"2", false}, {"", false}};
  for (const auto& [value, on] : cases)
    EXPECT_EQ(decision_lane_enabled(MapEnv{{"SIVO_DECISION_LANE", value}}), on) << "'" << value << "'";
  EXPECT_FALSE(decision_lane_enabled(MapEnv{}));
}

}  // namespace
}  // namespace sivo::chat
