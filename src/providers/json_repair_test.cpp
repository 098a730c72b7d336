#include "providers/json_repair.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::providers {
namespace {

using nlohmann::json;

TEST(RepairModelJson, Stages) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<json> expected;
  };
  const std::vector<Case> cases = {
      {"valid, white space ignored", "  {\"a\": 1}\n", json{{"a", 1}}},
      {"trailing comma before brace", "{\"a\": 1, \n}", json{{"a", 1}}},
      {"trailing comma in an array", "[1, 2,]", json{1, 2}},
      {"raw line feed in a string", "{\"a\": \"x\ny\"}", json{{"a", "x\ny"}}},
      {"raw tab in a string", "{\"a\": \"x\ty\"}", json{{"a", "x\ty"}}},
      {"backslash before a raw line feed", "{\"a\": \"x\\\ny\"}", json{{"a", "x\ny"}}},
      {"windows path taken literally", "{\"p\": \"C:\\Users\\me\"}", json{{"p", "C:\\Users\\me"}}},
      {"sound string kept beside a faulty one", "{\"a\": \"x\\ny\", \"b\": \"C:\\d\"}",
       json{{"a", "x\ny"}, {"b", "C:\\d"}}},
      {"faulty string keeps its escaped quotes literally", "{\"a\": \"x\\q \\\"y\\\"\"}",
       json{{"a", "x\\q \\\"y\\\""}}},
      {"short unicode escape is faulty", "{\"a\": \"\\u12\"}", json{{"a", "\\u12"}}},
      {"missing closing brace", "{\"a\": {\"b\": 1}", json{{"a", {{"b", 1}}}}},
      {"cut inside an array in an object", "{\"a\": [1, 2", std::nullopt},
      {"object inside prose, braces in strings", "Here: {\"a\": \"}{\"} done.", json{{"a", "}{"}}},
      {"no json at all", "hello there", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = repair_model_json(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.label;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.label;
    }
  }
}

TEST(ExtractFencedCode, TagsAndFallbacks) {
  EXPECT_EQ(extract_fenced_code("Here:\n```py\nprint(1)\n```\nbye"), "print(1)");
  EXPECT_EQ(extract_fenced_code("```python\r\nx = 2\n```"), "x = 2");
  EXPECT_EQ(extract_fenced_code("```js\nlet a;\n```"), "js\nlet a;");
  EXPECT_EQ(extract_fenced_code("  just text  "), "just text");
  EXPECT_EQ(extract_fenced_code("<think>```py\nno\n```</think>```py\nyes\n```"), "yes");
}

TEST(ExtractContentString, LooseJson) {
  EXPECT_EQ(extract_content_string("{\"content\": \"a\\nb \\\"q\\\"\"}"), "a\nb \"q\"");
  EXPECT_EQ(extract_content_string("{\"content\": null}"), std::nullopt);
  EXPECT_EQ(extract_content_string("{\"content\": \"   \"}"), std::nullopt);
  EXPECT_EQ(extract_content_string("{\"content\" : \"unterminated"), "unterminated");
  EXPECT_EQ(extract_content_string("no key"), std::nullopt);
}

}  // namespace
}  // namespace sivo::providers
