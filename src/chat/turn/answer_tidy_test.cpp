// The finished-answer clean-up both chat transports share: what each transport's steps change,
// what they leave alone, and the streamed loop test's 401-byte floor.
#include "chat/turn/answer_tidy.h"

#include <gtest/gtest.h>

#include <string>

namespace sivo::chat {
namespace {

std::string tidy_repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(TidyFinishedAnswer, EachTransportsSteps) {
  const struct {
    const char* name;
    AnswerTidySteps steps;
    std::string in, out, reasoning;
    bool changed;
  } cases[] = {
      {"plain answer, socket", AnswerTidySteps::socket, "Paris.", "Paris.", "", false},
      {"plain answer, events", AnswerTidySteps::tool_calls, "Paris.", "Paris.", "", false},
      {"tool call, events", AnswerTidySteps::tool_calls,
       "Let me look.\n<tool_call>{\"name\":\"web_search\"}</tool_call>", "Let me look.", "", true},
      {"tool call, socket", AnswerTidySteps::socket, "Sure <tool_call>{\"name\":\"x\"}</tool_call>", "Sure", "",
       true},
      {"reasoning split on the socket", AnswerTidySteps::socket, "Let me check the count.\nHere is the answer: Five.",
       "Five.", "Let me check the count.", true},
      {"reasoning left alone on the events turn", AnswerTidySteps::tool_calls,
       "Let me check the count.\nHere is the answer: Five.", "Let me check the count.\nHere is the answer: Five.", "",
       false},
      {"all reasoning is kept as the answer", AnswerTidySteps::socket, "Hmm, let me see.", "Hmm, let me see.", "",
       false},
      {"search tag on the socket", AnswerTidySteps::socket, "Checking. <search>bitcoin price</search> It is up.",
       "Checking.  It is up.", "", true},
  };
  for (const auto& c : cases) {
    std::string answer = c.in;
    const TidiedAnswer got = tidy_finished_answer(answer, c.steps);
    EXPECT_EQ(got.changed, c.changed) << c.name;
    EXPECT_EQ(answer, c.out) << c.name;
    EXPECT_EQ(got.reasoning, c.reasoning) << c.name;
  }
}

TEST(TidyFinishedAnswer, StreamedLoopNeeds401Bytes) {
  const std::string loop = tidy_repeat("abcdefg ", 50);  // 400 bytes
  EXPECT_FALSE(streamed_answer_loops(loop));
  EXPECT_TRUE(streamed_answer_loops(loop + "abcdefg "));
  EXPECT_FALSE(streamed_answer_loops(std::string(500, ' ')));
}

}  // namespace
}  // namespace sivo::chat
