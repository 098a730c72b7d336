#include "chat/turn/turn_usage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace sivo::chat {
namespace {

TEST(ReplyTokenAllowance, TakesTheSafetyShareByWindowSizeAndNeverFallsBelowTheReserve) {
  struct Case {
    uint32_t window, prompt, reserve, expected;
  };
  const std::vector<Case> cases = {
      {65'535, 10'000, 4096, 65'535 - 10'000 - 9'830},  // 0.15 below 65,536
      {65'536, 10'000, 4096, 65'536 - 10'000 - 7'864},  // 0.12 from 65,536
      {4096, 9000, 1024, 1024},                         // a prompt larger than the window
      {4096, 100, 1024, 4096 - 100 - 614},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reply_token_allowance(c.window, c.prompt, c.reserve), c.expected)
        << c.window << " " << c.prompt;
}

TEST(SpeedTps, CountsGenerationTimeAndKeepsOneDigit) {
  struct Case {
    uint64_t tokens;
    std::optional<uint64_t> ttft;
    uint64_t time;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {100, 1000, 2000, "100.0"},         // 1 s of generation after the first token
      {100, 1900, 2000, "50.0"},          // less than 250 ms after the first token: whole time
      {100, std::nullopt, 4000, "25.0"},  // no first token recorded
      {1, std::nullopt, 60'000, "0.1"},   // never below 0.1
      {5, std::nullopt, 0, "5000.0"},     // 0 ms counts as 1 ms
      {37, 0, 3000, "12.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(speed_tps_text(c.tokens, c.ttft, c.time), c.expected);
}

TEST(UsageEvents, LocalAndProviderShapes) {
  TurnWindowFigures figures;
  figures.window.context_window = 4096;
  figures.window.desired_context_window = 8192;
  figures.window.theoretical_context_window = 32768;
  figures.window.backend_context_source = "llama_slots";
  figures.prompt_tokens = 321;

  const auto local = local_usage_event(figures, "tiny.gguf", std::nullopt, 900, std::nullopt);
  EXPECT_EQ(local["type"], "usage");
  EXPECT_EQ(local["ttft_ms"], 900);  // the total when no piece was recorded
  EXPECT_FALSE(local.contains("tokens"));
  EXPECT_FALSE(local.contains("speed_tps"));
  EXPECT_TRUE(local["engine_prompt_n"].is_null());
  EXPECT_TRUE(local["backend_context_window"].is_null());
  EXPECT_EQ(local["prompt_tokens"], 321);
  EXPECT_EQ(local["desired_context_window"], 8192);

  figures.window.backend_context_window = 4096;
  const auto streamed = provider_usage_event(figures, "acme/m1", 0, 100, 1100, true);
  EXPECT_EQ(streamed["tokens"], 1);  // at least 1
  EXPECT_EQ(streamed["speed_tps"], "1.0");
  EXPECT_EQ(streamed["ttft_ms"], 100);
  EXPECT_EQ(streamed["backend_context_window"], 4096);
  EXPECT_FALSE(streamed.contains("engine_prompt_n"));

  const auto whole = provider_usage_event(figures, "acme/m1", 40, std::nullopt, 700, false);
  EXPECT_TRUE(whole["speed_tps"].is_null());
  EXPECT_EQ(whole["ttft_ms"], 700);
}

TEST(PromptProgress, SendsStepsOfFivePercentAndTheEnd) {
  PromptProgress progress;
  std::vector<std::string> sent;
  for (uint64_t processed : {3, 7, 9, 100})
    if (auto line = progress.update(processed, 100)) sent.push_back(*line);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "Reading the conversation… 7% of 100 tokens");
  EXPECT_EQ(sent[1], "Reading the conversation… 100% of 100 tokens");
  EXPECT_EQ(PromptProgress().update(5, 0), std::nullopt);
  PromptProgress capped;
  EXPECT_EQ(capped.update(500, 200), "Reading the conversation… 100% of 200 tokens");
}

TEST(PromptProgress, ReadsTheFiguresOfAStreamedRecord) {
  using Figures = std::optional<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* record;
    Figures expected;
  };
  const std::vector<Case> cases = {
      {R"({"prompt_progress":{"processed":40,"total":200}})", std::pair<uint64_t, uint64_t>{40, 200}},
      {R"({"prompt_progress":{"processed":0,"total":0},"choices":[]})", std::pair<uint64_t, uint64_t>{0, 0}},
      {R"({"choices":[{"delta":{"content":"x"}}]})", std::nullopt},             // no progress object
      {R"({"prompt_progress":[40,200]})", std::nullopt},                        // not an object
      {R"({"prompt_progress":{"processed":40}})", std::nullopt},                // a figure missing
      {R"({"prompt_progress":{"processed":-1,"total":200}})", std::nullopt},    // negative
      {R"({"prompt_progress":{"processed":1.5,"total":200}})", std::nullopt},   // not whole
      {R"({"prompt_progress":{"processed":"40","total":200}})", std::nullopt},  // text
  };
  for (const Case& c : cases)
    EXPECT_EQ(prompt_progress_of(nlohmann::json::parse(c.record)), c.expected) << c.record;
}

}  // namespace
}  // namespace sivo::chat
