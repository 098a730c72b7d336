#include "core/json_probe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo {
namespace {

using Kind = ProbedValue::Kind;

// What nlohmann's parse and a pointer lookup make of the same text: the reference the probe must
// agree with whenever it vouches for a result.
ProbedValue reference_value(const nlohmann::json& doc, std::string_view pointer) {
  ProbedValue v;
  const nlohmann::json::json_pointer ptr{std::string(pointer)};
  if (!doc.contains(ptr)) return v;
  const auto& found = doc.at(ptr);
  if (found.is_string()) {
    v.kind = Kind::string;
    v.text = found.get<std::string>();
  } else if (found.is_boolean()) {
    v.kind = found.get<bool>() ? Kind::true_value : Kind::false_value;
  } else {
    v.kind = Kind::other;
  }
  return v;
}

const std::vector<std::string_view> kPaths = {"/choices/0/delta/content", "/done", "/a/1", "/a~1b/~0"};

struct Case {
  std::string_view name;
  std::string text;
  bool vouched;  // whether the probe must answer itself (else it must step aside)
};

const Case kCases[] = {
    {"plain delta", R"({"choices":[{"delta":{"content":"hi"}}]})", true},
    {"escapes", R"({"choices":[{"delta":{"content":"a\"b\\c\/d\b\f\n\r\t"}}]})", true},
    {"unicode escapes", R"({"choices":[{"delta":{"content":"\u00e9\u4e2d\u0000x"}}]})", true},
    {"surrogate pair", R"({"choices":[{"delta":{"content":"\ud83d\ude00 \uD834\uDD1E"}}]})", true},
    {"raw multibyte", "{\"choices\":[{\"delta\":{\"content\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"}}]}",
     true},
    {"escaped key", R"({"ch\u006fices":[{"delta":{"cont\u0065nt":"k"}}]})", true},
    {"second choice ignored", R"({"choices":[{"delta":{"content":"x"}},{"delta":{"content":"y"}}]})", true},
    {"content in second choice only", R"({"choices":[{"delta":{}},{"delta":{"content":"y"}}]})", true},
    {"nested and noisy",
     R"({"id":"c-1","created":1712345678,"x":{"y":[1,-2.5,1e10,true,null,{"z":[]}]},)"
     R"("choices":[{"index":0,"delta":{"role":"assistant","content":"ok","tool_calls":[{"index":0,)"
     R"("function":{"arguments":"{\"q\":1}"}}]},"logprobs":null,"finish_reason":null}]})",
     true},
    {"tool call delta only", R"({"choices":[{"delta":{"tool_calls":[{"id":"t","function":{"name":"f"}}]}}]})",
     true},
    {"content null", R"({"choices":[{"delta":{"content":null}}]})", true},
    {"content number", R"({"choices":[{"delta":{"content":7}}]})", true},
    {"content object", R"({"choices":[{"delta":{"content":{"text":"no"}}}]})", true},
    {"empty content", R"({"choices":[{"delta":{"content":""}}]})", true},
    {"choices is object with key 0", R"({"choices":{"0":{"delta":{"content":"o"}}}})", true},
    {"choices empty", R"({"choices":[]})", true},
    {"missing everything", R"({})", true},
    {"root array", R"([{"choices":[]}])", true},
    {"root string", R"("text")", true},
    {"done true", R"({"message":{"content":"m"},"done":true})", true},
    {"done false", R"({"done":false})", true},
    {"done not boolean", R"({"done":"yes"})", true},
    {"slash and tilde in keys", R"({"a/b":{"~":"t"},"a":[0,"one"]})", true},
    {"white space around", " \t\r\n{ \"done\" : true } \n", true},
    // Left to the full parser.
    {"repeated probed key", R"({"done":false,"done":true})", false},
    {"repeated parent key", R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", false},
    {"huge exponent", R"({"n":1e400,"done":true})", false},
    {"many digits", R"({"n":123456789012345678901234567890123456789,"done":true})", false},
    {"deep nesting", std::string(70, '[') + std::string(70, ']'), false},
    // Malformed: the full parser refuses these too.
    {"empty", "", false},
    {"truncated", R"({"choices":[{"delta":{"content":"hi"}})", false},
    {"trailing comma", R"({"done":true,})", false},
    {"trailing text", R"({"done":true} x)", false},
    {"two values", R"({} {})", false},
    {"lone high surrogate", R"({"choices":[{"delta":{"content":"\ud83d"}}]})", false},
    {"high then non-low", R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})", false},
    {"lone low surrogate", R"({"choices":[{"delta":{"content":"\ude00"}}]})", false},
    {"bad escape", R"({"choices":[{"delta":{"content":"\x"}}]})", false},
    {"short unicode escape", R"({"choices":[{"delta":{"content":"\u12"}}]})", false},
    {"control character", "{\"done\":\"a\x01\"}", false},
    {"invalid utf8", "{\"done\":\"\xFF\"}", false},
    {"overlong utf8", "{\"done\":\"\xC0\xAF\"}", false},
    {"utf8 surrogate", "{\"done\":\"\xED\xA0\x80\"}", false},
    {"leading zero", R"({"n":01})", false},
    {"bare minus", R"({"n":-})", false},
    {"dot without digits", R"({"n":1.})", false},
    {"single quotes", R"({'done':true})", false},
    {"bad literal", R"({"done":tru})", false},
    {"comment", R"({"done":true /* x */})", false},
};

TEST(JsonProbe, AgreesWithTheFullParserOrStepsAside) {
  JsonProbe probe(kPaths);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool read = probe.read(c.text);
    EXPECT_EQ(read, c.vouched);
    nlohmann::json doc;
    bool parsed = true;
    try {
      doc = nlohmann::json::parse(c.text);
    } catch (const nlohmann::json::exception&) {  // also the number overflow of 1e400
      parsed = false;
    }
    if (!read) continue;
    ASSERT_TRUE(parsed) << "the probe accepted a text the parser refuses";
    EXPECT_EQ(probe.root_is_object(), doc.is_object());
    for (size_t i = 0; i < kPaths.size(); ++i) {
      const ProbedValue want = reference_value(doc, kPaths[i]);
      EXPECT_EQ(probe.value(i).kind, want.kind) << kPaths[i];
      if (want.kind == Kind::string) {
        EXPECT_EQ(probe.value(i).text, want.text) << kPaths[i];
      }
    }
  }
}

TEST(JsonProbe, ValuesDoNotLeakBetweenReads) {
  JsonProbe probe({"/delta/text"});
  ASSERT_TRUE(probe.read(R"({"delta":{"text":"first"}})"));
  EXPECT_EQ(probe.value(0).text, "first");
  ASSERT_TRUE(probe.read(R"({"delta":{}})"));
  EXPECT_EQ(probe.value(0).kind, Kind::absent);
  EXPECT_EQ(probe.value(0).text, "");
}

TEST(JsonProbe, RefusesPathsWithoutTokens) {
  EXPECT_THROW(JsonProbe({""}), std::invalid_argument);
  EXPECT_THROW(JsonProbe({"done"}), std::invalid_argument);
}

}  // namespace
}  // namespace sivo
