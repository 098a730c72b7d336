// The thinking budget's arithmetic (the worked examples as a table), the reasoning and loop cuts,
// and the repairs after a stream against a recorded chat lane call: the forced answer after a
// closed budget (and its phone-lane skip), the loop recovery (a straight answer replaces, a still
// looping one or a failed call keeps the cut text), and an answer that is all deliberation
// (emptied off the main lane, asked again on it).
#include "chat/turn/answer_recovery.h"

#include <gtest/gtest.h>

#include "chat/local/local_answer.h"
#include "chat/turn/testing/turn_fixtures.h"
#include "core/log.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using providers::ThinkingLevel;

TEST(ThinkingBudgetTest, BudgetsOfTheWorkedExamples) {
  struct Case {
    uint32_t prompt_tokens;
    uint32_t reply_limit;
    ThinkingLevel level;
    SignalAnswer deliberation;
    uint32_t reasoning;
    uint32_t max_tokens;
  };
  const Case cases[] = {
      {40'000, 1000, ThinkingLevel::high, SignalAnswer::yes, 288, 1288},
      {5000, 200, ThinkingLevel::light, SignalAnswer::no, 96, 296},  // 0.15 x 128 = 19, raised to 96
      {5000, 2000, ThinkingLevel::extrahigh, SignalAnswer::unknown, 1536, 3536},
      {120'000, 4096, ThinkingLevel::medium, SignalAnswer::yes, 128, 4224},     // cap 192, half is 96 -> 128
      {250'000, 4096, ThinkingLevel::extrahigh, SignalAnswer::yes, 128, 4224},  // cap 128
      {10'000, 4096, ThinkingLevel::high, SignalAnswer::yes, 576, 4672},        // cap 768
  };
  for (const Case& c : cases) {
    const ThinkingBudget b = compute_thinking_budget(c.prompt_tokens, c.reply_limit, c.level,
                                                     thinking_budget_factor(c.deliberation));
    EXPECT_EQ(b.reasoning_budget, c.reasoning) << c.prompt_tokens << "/" << c.reply_limit;
    EXPECT_EQ(b.answer_budget, c.reply_limit);
    EXPECT_EQ(thinking_call_max_tokens(c.reply_limit, b), c.max_tokens) << c.prompt_tokens;
  }
  ThinkingBudget huge{4'000'000'000u, 4'000'000'000u};
  EXPECT_EQ(thinking_call_max_tokens(10, huge), 4'294'967'295u);
}

TEST(ThinkingBudgetTest, ReasoningAndLoopCuts) {
  const std::string short_text = "a few words of thought";
  EXPECT_EQ(cut_reasoning_to_budget("m", short_text, 100), short_text);
  const std::string long_text(20'000, 'x');
  EXPECT_EQ(cut_reasoning_to_budget("m", long_text, 1200).size(), 4800u);
  EXPECT_EQ(cut_reasoning_to_budget("m", long_text, 10).size(), 256u);
  EXPECT_TRUE(reasoning_budget_spent("m", long_text, ThinkingBudget{96, 100}));
  EXPECT_FALSE(reasoning_budget_spent("m", short_text, ThinkingBudget{96, 100}));

  // A looping answer under 240 characters is folded whole.
  const std::string small_loop = "go go go go go go go go go go go go go go go go go go go go";
  EXPECT_EQ(cut_looping_tail(small_loop), small_loop);
  std::string looping = "The plan is simple. ";
  for (int i = 0; i < 30; ++i) looping += "I will check it again and again. ";
  EXPECT_LT(cut_looping_tail(looping).size(), looping.size());

  EXPECT_EQ(recovery_request_text(std::string(2000, 'q')).size(), 1500u);
  const json messages = recovery_messages({json{{"role", "user"}, {"content", "hi"}}}, "thought", "again");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], (json{{"role", "assistant"}, {"reasoning_content", "thought"}, {"content", ""}}));
  EXPECT_EQ(messages[2], (json{{"role", "user"}, {"content", "again"}}));
}

// A chat lane call that answers from a list and keeps what it was asked.
struct RecordedLane {
  struct Asked {
    json messages;
    uint32_t max_tokens = 0;
    std::chrono::seconds limit{0};
  };
  std::vector<std::optional<std::string>> answers;
  std::vector<Asked> asked;
  RecoveryCall call() {
    return [this](json messages, uint32_t max_tokens, std::chrono::seconds limit,
                  std::string& failure) -> asio::awaitable<std::optional<std::string>> {
      asked.push_back({messages, max_tokens, limit});
      std::optional<std::string> answer;
      if (asked.size() <= answers.size()) answer = answers[asked.size() - 1];
      if (!answer) failure = "llama-server request failed";
      co_return answer;
    };
  }
};

struct RecoveryRun {
  std::vector<nlohmann::ordered_json> events;
  RecoveryOutcome out;
};

RecoveryRun run_recovery(const RecoveryInputs& in, const std::string& answer, RecordedLane& lane) {
  RecoveryRun run;
  const RecoveryCall call = lane.call();
  const RecoveryEventSend send = [&run](const nlohmann::ordered_json& e) -> asio::awaitable<bool> {
    run.events.push_back(e);
    co_return true;
  };
  run.out = testing::run_awaitable(recover_streamed_answer(in, answer, call, send));
  return run;
}

std::vector<std::string> event_types(const RecoveryRun& run) {
  std::vector<std::string> types;
  for (const auto& e : run.events) types.push_back(e["type"]);
  return types;
}

RecoveryInputs recovery_inputs() {
  RecoveryInputs in;
  in.model = "tiny.gguf";
  in.user_text = "List three prime numbers.";
  in.messages = {json{{"role", "system"}, {"content", "sys"}},
                 json{{"role", "user"}, {"content", "List three"}}};
  in.main_lane = true;
  return in;
}

TEST(AnswerRecoveryTest, ClosedBudgetWithoutTextAsksForTheAnswerAlone) {
  log::Capture capture;
  RecoveryInputs in = recovery_inputs();
  in.budget = ThinkingBudget{96, 100, true};
  in.reasoning = "Two is prime. Three is prime.";
  in.thinking_open = true;
  RecordedLane lane;
  lane.answers = {"<think>still</think>2, 3, 5"};
  const RecoveryRun run = run_recovery(in, "", lane);

  ASSERT_EQ(lane.asked.size(), 1u);
  EXPECT_EQ(lane.asked[0].max_tokens, 128u);  // max(answer budget, 128)
  EXPECT_EQ(lane.asked[0].limit, std::chrono::seconds(240));
  const json& sent = lane.asked[0].messages;
  EXPECT_EQ(sent[sent.size() - 2]["reasoning_content"], "Two is prime. Three is prime.");
  EXPECT_EQ(sent.back()["content"], std::string(kCloseThinkingInstruction));
  EXPECT_EQ(event_types(run), (std::vector<std::string>{"thinking_progress", "thinking_end", "token"}));
  EXPECT_EQ(run.events[0]["message"], "Concluding bounded thinking");
  EXPECT_EQ(run.events[0]["stage"], "answer");
  EXPECT_EQ(run.events[2]["content"], "2, 3, 5");
  EXPECT_EQ(run.out.answer, "2, 3, 5");
  EXPECT_TRUE(run.out.forced);
  EXPECT_FALSE(run.out.thinking_open);

  // A failed forced answer leaves the turn without an answer.
  RecordedLane failing;
  failing.answers = {std::nullopt};
  const RecoveryRun failed = run_recovery(in, "", failing);
  EXPECT_TRUE(failed.out.answer.empty());
  EXPECT_FALSE(failed.out.forced);
  EXPECT_TRUE(capture.contains("[ThinkingBudget] forced answer failed: llama-server request failed"));
}

TEST(AnswerRecoveryTest, PhoneMainLaneSkipsTheForcedAnswer) {
  log::Capture capture;
  RecoveryInputs in = recovery_inputs();
  in.budget = ThinkingBudget{96, 100, true};
  in.phone_profile = true;
  RecordedLane lane;
  const RecoveryRun run = run_recovery(in, "", lane);
  EXPECT_TRUE(lane.asked.empty());
  EXPECT_TRUE(run.events.empty());
  EXPECT_TRUE(capture.contains("[ThinkingBudget] skipping non-streaming forced answer on phone local lane"));
}

TEST(AnswerRecoveryTest, LoopIsFoldedAndAStraightAnswerReplacesIt) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    bool replaced;
  };
  std::string still_looping;
  for (int i = 0; i < 40; ++i) still_looping += "round and round we go. ";
  const Case cases[] = {
      {"straight answer", "It is possible: 2, 3 and 5.", true},
      {"still loops", still_looping, false},
      {"empty", "   ", false},
      {"call failed", std::nullopt, false},
  };
  const std::string looped = "Primes: 2, 3, 5, 7, 7, 7, 7, 7, 7, 7, 7, 7";  // under 240: folded whole
  for (const Case& c : cases) {
    RecoveryInputs in = recovery_inputs();
    in.looped = true;
    RecordedLane lane;
    lane.answers = {c.reply};
    const RecoveryRun run = run_recovery(in, looped, lane);
    ASSERT_EQ(lane.asked.size(), 1u) << c.name;
    EXPECT_EQ(lane.asked[0].max_tokens, 400u);
    EXPECT_EQ(lane.asked[0].limit, std::chrono::seconds(120));
    EXPECT_EQ(lane.asked[0].messages.back()["content"],
              "Your previous attempt went in circles. First state whether the task is possible and why, then "
              "answer in at most eight lines.\n\nThe request again: List three prime numbers.");
    ASSERT_GE(run.events.size(), 3u) << c.name;
    EXPECT_EQ(run.events[0]["type"], "thinking_start");
    EXPECT_EQ(run.events[1]["content"], looped);
    EXPECT_EQ(run.events[1]["text"], looped);
    EXPECT_EQ(run.events[2]["type"], "thinking_end");
    EXPECT_EQ(run.out.replaced, c.replaced) << c.name;
    if (c.replaced) {
      ASSERT_EQ(run.events.size(), 4u);
      EXPECT_EQ(run.events[3], (nlohmann::ordered_json{{"type", "replace"}, {"text", *c.reply}}));
      EXPECT_EQ(run.out.answer, *c.reply);
    } else {
      EXPECT_EQ(run.events.size(), 3u) << c.name;
      EXPECT_EQ(run.out.answer, looped) << c.name;
    }
  }

  // Off the main lane the loop is left to the finishing steps.
  RecoveryInputs ollama = recovery_inputs();
  ollama.looped = true;
  ollama.main_lane = false;
  RecordedLane lane;
  EXPECT_EQ(run_recovery(ollama, looped, lane).out.answer, looped);
  EXPECT_TRUE(lane.asked.empty());
}

TEST(AnswerRecoveryTest, AnswerThatIsAllDeliberationIsAskedAgainOnlyOnTheMainLane) {
  const std::string deliberation = "Hmm, let me see.\n\nI think it works.";
  RecoveryInputs ollama = recovery_inputs();
  ollama.main_lane = false;
  RecordedLane none;
  const RecoveryRun emptied = run_recovery(ollama, deliberation, none);
  EXPECT_TRUE(none.asked.empty());
  EXPECT_TRUE(emptied.out.answer.empty());
  EXPECT_EQ(event_types(emptied),
            (std::vector<std::string>{"thinking_start", "thinking_delta", "thinking_end"}));

  RecordedLane lane;
  lane.answers = {"Wait.\nSeven."};
  const RecoveryRun asked = run_recovery(recovery_inputs(), deliberation, lane);
  ASSERT_EQ(lane.asked.size(), 1u);
  EXPECT_EQ(lane.asked[0].max_tokens, 600u);
  EXPECT_TRUE(lane.asked[0].messages.back()["content"].get<std::string>().starts_with(
      "That was your reasoning, not an answer."));
  EXPECT_EQ(asked.out.answer, "Seven.");
  EXPECT_TRUE(asked.out.replaced);
  EXPECT_EQ(asked.events.back()["type"], "replace");

  // An answer after the deliberation is left to the finishing clean-up.
  RecordedLane untouched;
  const std::string with_answer = "Let me check the count.\nThat is five.\nHere is the answer: Five.";
  const RecoveryRun kept = run_recovery(recovery_inputs(), with_answer, untouched);
  EXPECT_TRUE(kept.events.empty());
  EXPECT_TRUE(untouched.asked.empty());
  EXPECT_EQ(kept.out.answer, with_answer);
}

}  // namespace
}  // namespace sivo::chat
