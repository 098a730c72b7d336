// The turn window merge and the answer allowance on their worked cases.
#include "chat/context/turn_context_window.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

TEST(PlanAnswerAllowance, WorkedCasesAndBoundaries) {
  struct Case {
    uint32_t prompt, requested;
    uint8_t level;
    float ratio;
    uint32_t want;
  };
  const Case cases[] = {
      {5000, 4096, 3, 1.0f, 1536},  {50000, 4096, 1, 1.0f, 192},  {300000, 100, 0, 0.15f, 96},
      {8192, 4096, 3, 1.0f, 768},   {8191, 4096, 3, 1.0f, 1536},  {32000, 4096, 3, 1.0f, 384},
      {31999, 4096, 3, 1.0f, 768},  {120000, 4096, 3, 1.0f, 192}, {119999, 4096, 3, 1.0f, 384},
      {240000, 4096, 3, 1.0f, 128}, {5000, 100, 3, 1.0f, 256},    {5000, 4096, 2, 5.0f, 1152},
      {5000, 4096, 0, 0.5f, 192},   {5000, 4096, 3, 0.0f, 153},
  };
  for (const auto& c : cases) {
    const AnswerAllowance a = plan_answer_allowance(c.prompt, c.requested, c.level, c.ratio);
    EXPECT_EQ(a.allowance, c.want) << c.prompt << " " << c.requested << " " << int(c.level) << " " << c.ratio;
    EXPECT_EQ(a.requested, c.requested);
    EXPECT_TRUE(a.text.empty());
    EXPECT_FALSE(a.flag);
  }
}

lanes::ContextWindowResolution window(uint32_t in_force, uint32_t theoretical,
                                      std::optional<uint32_t> backend, std::string source) {
  lanes::ContextWindowResolution r;
  r.context_window = in_force;
  r.desired_context_window = in_force;
  r.theoretical_context_window = theoretical;
  r.backend_context_window = backend;
  r.backend_context_source = std::move(source);
  return r;
}

TEST(ResolveTurnContextWindow, SecondModelMergesUnderItsLiveWindow) {
  const auto resolve = [](std::string_view model) {
    if (model == "main") return window(8192, 32768, 8192, "llama-server-slots");
    if (model == "big") return window(65536, 131072, 16384, "llama-server-props");
    return window(4096, 4096, std::nullopt, "planned-llama-server");
  };
  const TurnWindowRecord alone = resolve_turn_context_window("main", std::nullopt, resolve);
  EXPECT_EQ(alone.in_force, 8192u);
  EXPECT_FALSE(alone.merged);
  EXPECT_EQ(alone.source, "llama-server-slots");

  // The second model's live window (16384) caps its planned 65536.
  const TurnWindowRecord big = resolve_turn_context_window("main", "big", resolve);
  EXPECT_EQ(big.in_force, 16384u);
  EXPECT_EQ(big.desired, 16384u);
  EXPECT_EQ(big.planned, 16384u);
  EXPECT_EQ(big.theoretical, 32768u);  // min(131072, 16384) below A's 32768
  EXPECT_EQ(big.source, "llama-server-props");
  EXPECT_TRUE(big.backend_known);
  EXPECT_EQ(big.backend_window, 16384u);
  EXPECT_TRUE(big.merged);

  // A smaller second model never lowers the first's window.
  const TurnWindowRecord small = resolve_turn_context_window("main", "small", resolve);
  EXPECT_EQ(small.in_force, 8192u);
  EXPECT_FALSE(small.backend_known);
}

}  // namespace
}  // namespace sivo::chat
