#include "context/context_plan.h"

#include <gtest/gtest.h>

#include "context/context_mode.h"

namespace sivo::context {
namespace {

GpuMemory gpu(uint64_t total, uint64_t free) {
  GpuMemory g;
  g.vram_total_mb = total;
  g.vram_free_mb = free;
  return g;
}

TEST(ContextPlan, UsableVram) {
  EXPECT_EQ(usable_vram_mb({}), 8192u);
  EXPECT_EQ(usable_vram_mb({gpu(0, 0)}), 8192u);
  EXPECT_EQ(usable_vram_mb({gpu(8000, 8000), gpu(3000, 3000)}), 11000u);
  EXPECT_EQ(usable_vram_mb({gpu(8000, 8000), gpu(5000, 5000)}), 11976u);
  EXPECT_EQ(usable_vram_mb({gpu(24000, 0)}), 0u);
}

TEST(ContextPlan, WindowFromVram) {
  struct Case {
    const char* name;
    uint64_t vram;
    uint32_t window;
  };
  const Case cases[] = {
      {"qwen3.5:0.8b", 8192, 262144},  // 594,810 tokens fit; the model's limit wins
      {"mistral:7b", 4200, 2048},      // 100 MB left
      {"qwen3.5:9b", 7000, 4336},      // (400 − 256) MB ÷ 34816 bytes per token
      {"bigmodel-671b-moe", 99999, 0}, {"unknown", 48000, 65536}, {"unknown", 24000, 32768},
      {"unknown", 12000, 16384},       {"unknown", 100, 8192},
  };
  for (const auto& c : cases)
    EXPECT_EQ(context_from_vram(c.name, c.vram), c.window) << c.name << " " << c.vram;

  EXPECT_EQ(vram_context_window("ollama/bigmodel-671b-moe", {}), 131072u);
  EXPECT_EQ(vram_context_window("unknown-local", {}), 8192u);
  EXPECT_EQ(vram_context_window("openai/gpt-4o", {}), 131072u);
  EXPECT_EQ(vram_context_window("anthropic/claude-70b", {}), 200000u);
}

TEST(ContextPlan, ModelLimit) {
  struct CapCase {
    uint32_t limit;
    std::optional<uint32_t> override_window;
    uint32_t cap;
    uint32_t want;
  };
  const CapCase caps[] = {
      {65536, std::nullopt, 1048576, 65536}, {65536, std::nullopt, 16384, 16384},
      {65536, std::nullopt, 10, 2048},       {65536, 0, 1048576, 65536},
      {65536, 8192, 1048576, 8192},          {65536, 100, 1048576, 2048},
      {65536, 70000, 1048576, 65536},        {2000000, std::nullopt, 4000000, 1048576},
      {1000, std::nullopt, 1048576, 2048},
  };
  for (const auto& c : caps)
    EXPECT_EQ(cap_context_limit(c.limit, c.override_window, c.cap), c.want)
        << c.limit << " " << c.override_window.value_or(0) << " " << c.cap;
  EXPECT_EQ(model_context_limit(std::nullopt, "openai/gpt-4o", 1048576), 131072u);
  EXPECT_EQ(model_context_limit(std::nullopt, "mistral:7b", 1048576), 32768u);
  EXPECT_EQ(model_context_limit(std::nullopt, "mistral:7b", 8000), 8000u);
  EXPECT_EQ(model_context_limit(std::nullopt, "tiny-800m", 1048576), 32768u);
  EXPECT_EQ(model_context_limit(std::nullopt, "plain", 1048576), 65536u);
  EXPECT_EQ(model_context_limit(4096, "mistral:7b", 1048576), 4096u);
  EXPECT_EQ(model_context_limit(65536, "mistral:7b", 1048576), 32768u);
  EXPECT_EQ(model_context_limit(0, "mistral:7b", 1048576), 32768u);
  EXPECT_EQ(model_context_limit(100, "mistral:7b", 1048576), 2048u);
  EXPECT_EQ(model_context_limit(std::nullopt, "mistral:7b", 10), 2048u);
}

TEST(ContextPlan, WindowByMode) {
  // mistral:7b with plenty of VRAM: the limit is its 32768.
  const std::vector<GpuMemory> gpus = {gpu(80000, 80000)};
  struct Case {
    const char* mode;
    std::optional<uint32_t> override_window;
    uint32_t prompt_tokens;
    uint32_t window;
  };
  const Case cases[] = {
      {"max", 4096, 100, 4096},
      {"manual", 4096, 100, 4096},
      {"auto", 4096, 100, 4096},
      {"MAX ", 65536, 100, 32768},
      {"manual", 65536, 100, 32768},
      {"manual", std::nullopt, 100, 32768},
      {"adaptive", std::nullopt, 100, 4096},
      {"", std::nullopt, 20000, 32768},
      {"auto", std::nullopt, 2000, 8192},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_context_window("mistral:7b", gpus, c.prompt_tokens, {c.mode, c.override_window}),
              c.window)
        << c.mode << " " << c.prompt_tokens;
  }
  EXPECT_EQ(context::normalize_context_mode(" Manual "), "manual");
  EXPECT_EQ(context::normalize_context_mode("adaptive"), "auto");
}

TEST(ContextPlan, AutoWindow) {
  EXPECT_EQ(auto_context_window("small-7b", 20000, 32768), 32768u);
  EXPECT_EQ(auto_context_window("small-7b", 400, 2048), 2048u);
  EXPECT_EQ(auto_context_window("small-7b", 20000, 1048576), 64096u);
  // Large models (20000 MB and up) grow by twice the prompt and never go below 8192.
  EXPECT_EQ(auto_context_window("qwen3.5:35b-a3b", 20000, 1048576), 44096u);
  EXPECT_EQ(auto_context_window("qwen3.5:35b-a3b", 10, 262144), 8192u);
  EXPECT_EQ(auto_context_window("small-7b", 4000000000u, 4294967295u), 4294967295u);
}

TEST(ContextPlan, ReserveMarginAndAllowance) {
  struct Case {
    uint32_t window;
    uint32_t reserve;
    float margin;
    uint32_t allowance;
  };
  const Case cases[] = {
      {2048, 512, 0.15f, 1229},    {8192, 512, 0.15f, 6452},      {10000, 2048, 0.15f, 6452},
      {65536, 4096, 0.12f, 53576}, {131072, 8192, 0.12f, 107152}, {500, 128, 0.15f, 297},
  };
  for (const auto& c : cases) {
    ContextPlan plan;
    replan_context_window(plan, c.window);
    EXPECT_EQ(plan.window_tokens, std::max<uint32_t>(c.window, 2048)) << c.window;
    if (c.window < 2048) continue;
    EXPECT_EQ(plan.reply_reserve_tokens, c.reserve) << c.window;
    EXPECT_EQ(plan.safety_margin, c.margin) << c.window;
    EXPECT_EQ(plan.input_allowance(), c.allowance) << c.window;
  }
  EXPECT_EQ(reply_reserve_for_window(500), 128u);
  EXPECT_EQ(reply_reserve_for_window(1000), 250u);

  ContextPlan plan = make_context_plan("mistral:7b", {gpu(80000, 80000)}, 100, {"max", std::nullopt});
  EXPECT_EQ(plan.window_tokens, 32768u);
  EXPECT_EQ(plan.reply_reserve_tokens, 4096u);
  plan.used_tokens = 12000;
  replan_context_window(plan, 1000);
  EXPECT_EQ(plan.window_tokens, 2048u);
  EXPECT_EQ(plan.used_tokens, 12000u);
  EXPECT_FLOAT_EQ(plan.usage_ratio(), 12000.0f / 1229.0f);
  ContextPlan empty;
  EXPECT_EQ(empty.usage_ratio(), 1.0f);

  const ContextPlan vram = make_vram_context_plan("mistral:7b", {gpu(4200, 4200)});
  EXPECT_EQ(vram.window_tokens, 2048u);
  EXPECT_EQ(vram.used_tokens, 0u);
}

}  // namespace
}  // namespace sivo::context
