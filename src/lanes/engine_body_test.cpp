#include "lanes/engine_body.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sivo::lanes {
namespace {

using nlohmann::json;

const json kHi = json::array({json{{"role", "user"}, {"content", "hi"}}});

TEST(EngineBody, WritesOnlyTheFieldsAskedWithTheNumbersAsWritten) {
  struct Case {
    const char* what;
    EngineChatFields fields;
    std::string dumped;
  };
  const std::vector<Case> cases = {
      {"nothing asked", {}, "{}"},
      {"a vision question",
       {.model = "vl", .messages = kHi, .temperature = 0.2, .max_tokens = 220, .thinking_off = true},
       R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":220,)"
       R"("messages":[{"content":"hi","role":"user"}],"model":"vl","temperature":0.2})"},
      // A whole temperature stays whole, a fractional zero stays fractional.
      {"a whole temperature", {.temperature = 0, .max_tokens = 1}, R"({"max_tokens":1,"temperature":0})"},
      {"a fractional zero", {.temperature = 0.0, .max_tokens = 0}, R"({"max_tokens":0,"temperature":0.0})"},
      // An unsigned count and a signed one write the same digits.
      {"an unsigned allowance", {.max_tokens = uint64_t{1} << 40}, R"({"max_tokens":1099511627776})"},
      {"a negative allowance kept as given", {.max_tokens = -1}, R"({"max_tokens":-1})"},
      {"switches off are written", {.stream = false, .cache_prompt = false},
       R"({"cache_prompt":false,"stream":false})"},
      {"a raw prompt with the engine's own allowance",
       {.prompt = "p", .n_predict = 2}, R"({"n_predict":2,"prompt":"p"})"},
      {"thinking left to the template", {.model = "m", .thinking_off = false}, R"({"model":"m"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(engine_chat_body(c.fields).dump(), c.dumped);
  }
}

TEST(EngineBody, TheOrderedFormKeepsOneFieldOrder) {
  const nlohmann::ordered_json body = engine_chat_body_ordered({.model = "tiny.gguf",
                                                                .messages = kHi,
                                                                .prompt = "p",
                                                                .stream = true,
                                                                .temperature = 0.7,
                                                                .max_tokens = 256,
                                                                .n_predict = 256,
                                                                .cache_prompt = true,
                                                                .thinking_off = true});
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "prompt", "stream", "temperature", "max_tokens",
                                            "n_predict", "cache_prompt", "chat_template_kwargs"}));
  // The messages' own members come in the sorted form a plain body has.
  EXPECT_EQ(body["messages"].dump(), kHi.dump());
}

TEST(EngineBody, TheAllowanceIsSetOnAnObjectOnly) {
  json body = {{"max_tokens", 4096}, {"stream", true}};
  set_engine_max_tokens(body, 900);
  EXPECT_EQ(body.dump(), R"({"max_tokens":900,"stream":true})");
  json forwarded = json::object();
  set_engine_max_tokens(forwarded, "12");  // a client's value is forwarded as it came
  EXPECT_EQ(forwarded.dump(), R"({"max_tokens":"12"})");
  for (json other : {json(), json::array({1}), json("text")}) {
    const json before = other;
    set_engine_max_tokens(other, 5);
    EXPECT_EQ(other, before);
  }
}

TEST(EngineBody, APrefillGeneratesNothing) {
  const json body = engine_prefill_body("<|im_start|>system\nbe kind");
  EXPECT_EQ(body.dump(),
            R"({"max_tokens":1,"n_predict":0,"prompt":"<|im_start|>system\nbe kind","stream":false,)"
            R"("temperature":0.0})");
}

}  // namespace
}  // namespace sivo::lanes
