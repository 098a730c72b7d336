// Local window planning: which specs are planned, the VRAM cap, plans of reported windows,
// message estimates and the compaction threshold.
#include "context/local_window.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/token_estimate.h"

namespace sivo::context {
namespace {

using nlohmann::json;

GpuMemory gpu(uint64_t free_mb) {
  GpuMemory g;
  g.vram_total_mb = free_mb + 1000;
  g.vram_free_mb = free_mb;
  return g;
}

TEST(PlannedLocalWindow, PlansOnlyLocallyServedNamedModels) {
  const ContextSettings max{"max", std::nullopt};
  const std::vector<GpuMemory> gpus = {gpu(24000)};
  struct Case {
    std::string spec;
    bool planned;
  };
  const Case cases[] = {
      {"openrouter/some-model", false},
      {"openai/qwen3:8b", false},
      {"model.gguf", false},
      {"llama-server/Model.GGUF", false},  // the name is lower-cased before the test
      {"", false},
      {"ollama/", false},
      {"qwen3.5:35b-a3b", false},  // mixture of experts: VRAM gives no answer
      {"ollama/qwen3:8b", true},
      {"qwen3:8b", true},
      {"llama-server/qwen3.5:9b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(planned_local_window(c.spec, gpus, 1000, max).has_value(), c.planned) << c.spec;
  }
  EXPECT_EQ(planned_local_window("ollama/qwen3:8b", gpus, 1000, max),
            planned_local_window("qwen3:8b", gpus, 1000, max));
}

TEST(PlannedLocalWindow, FollowsTheModeUnderTheVramCap) {
  const std::vector<GpuMemory> roomy = {gpu(24000)};
  const std::vector<GpuMemory> tight = {gpu(6000)};
  const std::string model = "qwen3.5:9b";  // 6600 MB of weights
  // The mode decides where the memory allows it.
  const auto auto_small = planned_local_window(model, roomy, 400, {"auto", std::nullopt});
  const auto max = planned_local_window(model, roomy, 400, {"max", std::nullopt});
  const auto manual = planned_local_window(model, roomy, 400, {"manual", 12000});
  ASSERT_TRUE(auto_small && max && manual);
  EXPECT_EQ(*auto_small, resolve_context_window(model, roomy, 400, {"auto", std::nullopt}));
  EXPECT_LT(*auto_small, *max);
  EXPECT_EQ(*manual, 12000u);
  EXPECT_LE(*max, context_from_vram(model, usable_vram_mb(roomy)));
  // Weights that leave no room: the window is the floor of 2048, whatever the mode asks.
  EXPECT_EQ(planned_local_window(model, tight, 400, {"max", std::nullopt}), 2048u);
  EXPECT_EQ(planned_local_window(model, tight, 400, {"manual", 500000}), 2048u);
}

TEST(ContextPlanForWindow, DerivesReserveMarginAndCompaction) {
  auto plan = context_plan_for_window(4096);
  EXPECT_EQ(plan.window_tokens, 4096u);
  EXPECT_EQ(plan.used_tokens, 0u);
  EXPECT_EQ(plan.reply_reserve_tokens, 512u);
  EXPECT_FLOAT_EQ(plan.safety_margin, 0.15f);
  plan.used_tokens = 3000;
  EXPECT_EQ(plan.input_allowance(), 2970u);  // 4096 - 512 - 614
  auto [needed, ratio] = plan_needs_compaction(plan);
  EXPECT_TRUE(needed);
  EXPECT_GT(ratio, 1.0f);

  plan.used_tokens = 2376;  // 0.8 of 2970 exactly: not above
  EXPECT_FALSE(plan_needs_compaction(plan).first);
  plan.used_tokens = 2377;
  EXPECT_TRUE(plan_needs_compaction(plan).first);

  EXPECT_EQ(context_plan_for_window(1000).window_tokens, 1000u);  // not raised
  EXPECT_FLOAT_EQ(context_plan_for_window(65536).safety_margin, 0.12f);
  auto empty = context_plan_for_window(0);
  EXPECT_EQ(plan_needs_compaction(empty), std::make_pair(true, 1.0f));
}

TEST(EstimateTokens, MessagesAndContentsAddUp) {
  const json a = {{"role", "user"}, {"content", "hello world"}};
  const json b = {{"role", "assistant"}, {"tool_calls", json::array({{{"id", "c1"}}})}};
  EXPECT_EQ(
      estimate_messages_tokens("qwen3:8b", json::array({a, b})),
      context::estimate_message_tokens("qwen3:8b", a) + context::estimate_message_tokens("qwen3:8b", b));
  EXPECT_GT(estimate_messages_tokens("qwen3:8b", json::array({a})), 0u);
  EXPECT_EQ(estimate_messages_tokens("m", json::array()), 0u);
  EXPECT_EQ(estimate_messages_tokens("m", json::object({{"role", "user"}})), 0u);
}

}  // namespace
}  // namespace sivo::context
