#include "api/accounts/client_trace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace sivo::api::accounts {
namespace {

TEST(ClientTrace, SpansAreStepsInTimeOrder) {
  nlohmann::json thirty = nlohmann::json::object();
  for (int i = 0; i < 30; ++i) thirty["s" + std::to_string(100 + i)] = 30 - i;
  struct Case {
    nlohmann::json spans;
    std::string text;
  } cases[] = {
      {{{"b", 30}, {"a", 10}, {"c-d", 45}, {"e", -1}}, "a=10,b=20,cd=15"},
      {{{"x", 5}, {"y", 5}, {"z", 1.9}}, "z=1,x=4,y=0"},
      {{{std::string(40, 'q'), 7}}, std::string(32, 'q') + "=7"},
      {{{"!!", 3}, {"t", "7"}, {"n", nullptr}}, "-"},
      {nlohmann::json::array({1, 2}), "-"},
      {{{"big", 1e30}}, "big=18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_trace_spans_text(c.spans), c.text) << c.spans;
  const std::string many = client_trace_spans_text(thirty);
  EXPECT_EQ(std::count(many.begin(), many.end(), '='), 24) << many;
  EXPECT_TRUE(many.starts_with("s129=1,s128=1")) << many;
}

TEST(ClientTrace, OneLineWithEveryKeyAndEscapedControls) {
  EXPECT_EQ(client_trace_line(nlohmann::json::object()),
            "[ClientTrace] turn=- cid=- transport=- attempt=- gesture_to_first_token_ms=- "
            "gesture_to_first_paint_ms=- answer_ms=- before_send_ms=- promise_ms=- miss=- server_ttft_ms=- "
            "model_ttft_ms=- visible=- spans=-");
  const nlohmann::json body = {{"turn_id", "t1\n[ClientTrace] turn=forged"},
                               {"attempt", 2},
                               {"visible", true},
                               {"miss", {1}},
                               {"answer_ms", 12.5},
                               {"spans", {{"a", 10}}}};
  const std::string line = client_trace_line(body);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(
      line.starts_with("[ClientTrace] turn=t1\\u000a[ClientTrace] turn=forged cid=- transport=- attempt=2 "))
      << line;
  EXPECT_NE(line.find(" answer_ms=12.5 "), std::string::npos) << line;
  EXPECT_NE(line.find(" miss=- "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" visible=true spans=a=10")) << line;
}

}  // namespace
}  // namespace sivo::api::accounts
