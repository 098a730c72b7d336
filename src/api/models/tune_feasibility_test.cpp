// What a tune of a model needs and whether this machine can run it.
#include "api/models/tune_feasibility.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::api::models {
namespace {

TEST(TuneFeasibility, RequirementFromTheModelName) {
  struct Case {
    const char* model;
    std::optional<std::string_view> base;
    const char* family;
    uint32_t size;
    uint64_t ram, vram;
    std::optional<std::string> repo;
  };
  const Case cases[] = {
      {"Qwen3.5-0.8B", {}, "qwen", 1, 12288, 6144, "Qwen/Qwen3.5-0.8B"},
      {"qwen3.5-9b-q4_k_m.gguf", {}, "qwen", 9, 49152, 28672, "Qwen/Qwen3.5-9B-Instruct"},
      {"Qwen3.5-27B.gguf", {}, "qwen", 27, 98304, 45056, "Qwen3.5-27B"},
      {"llama-3.2-12b", {}, "llama", 2, 20480, 12288, "llama-3.2-12b"},
      {"phi-1.5b", {}, "phi", 1, 12288, 6144, "phi-1.5b"},
      {"phi-mistral-7b", {}, "phi", 7, 49152, 28672, "phi-mistral-7b"},
      {"mystery-4b", {}, "unknown", 4, 32768, 18432, std::nullopt},
      {"mystery-4b", "  org/base  ", "unknown", 4, 32768, 18432, "org/base"},
      {"Qwen3.5-0.8B", "org/base.GGUF", "qwen", 1, 12288, 6144, std::nullopt},
      {"Qwen3.5-0.8B", "   ", "qwen", 1, 12288, 6144, "Qwen/Qwen3.5-0.8B"},
      {"gemma-3-27-b-it", {}, "gemma", 27, 98304, 45056, "gemma-3-27-b-it"},
  };
  for (const auto& c : cases) {
    const TuneRequirement r = tune_requirement_for_model(c.model, c.base);
    EXPECT_EQ(r.model_family, c.family) << c.model;
    EXPECT_EQ(r.model_size_b, c.size) << c.model;
    EXPECT_EQ(r.min_free_ram_mb, c.ram) << c.model;
    EXPECT_EQ(r.min_free_vram_mb, c.vram) << c.model;
    EXPECT_EQ(r.base_hf_repo, c.repo) << c.model;
  }
}

TEST(TuneFeasibility, MemoryAndGpuDecide) {
  const std::vector<TuneGpu> gpus = {{"small", 8192, 4000}, {"a", 24576, 7000}, {"b", 24576, 7000}};
  auto f = decide_tune_feasibility("Qwen3.5-0.8B", std::nullopt, 12288, gpus);
  EXPECT_TRUE(f.eligible);
  ASSERT_TRUE(f.selected_gpu);
  EXPECT_EQ(f.selected_gpu->name, "b");  // equal free memory: the later one
  EXPECT_EQ(f.reason, "Ready to tune on this laptop/desktop. Best when plugged in and idle.");

  f = decide_tune_feasibility("Qwen3.5-0.8B", std::nullopt, 12287, gpus);
  EXPECT_FALSE(f.eligible);
  EXPECT_EQ(f.reason, "Needs a laptop/desktop with at least 12 GB free RAM for this tune.");
  EXPECT_FALSE(f.selected_gpu);

  f = decide_tune_feasibility("qwen-14b", std::nullopt, 200000, gpus);
  EXPECT_EQ(f.reason, "Needs a usable GPU with at least 44 GB free VRAM for this tune.");

  f = decide_tune_feasibility("mystery", std::nullopt, 1 << 30, gpus);
  EXPECT_EQ(
      f.reason,
      "This model does not have an obtainable Hugging Face safetensors base, so Sivo cannot QLoRA-train it.");
  const nlohmann::json j = tune_feasibility_json(f);
  EXPECT_EQ(j["requirement"]["base_hf_repo"], nullptr);
  EXPECT_EQ(j["selected_gpu"], nullptr);
  EXPECT_EQ(j["eligible"], false);
}

}  // namespace
}  // namespace sivo::api::models
