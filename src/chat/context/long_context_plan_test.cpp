// The long-context plan on its worked case and boundaries, the workload parser, the directive
// and the JSON form.
#include "chat/context/long_context_plan.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

LongContextInputs local_inputs(uint32_t prompt, uint32_t window) {
  LongContextInputs in;
  in.model = "qwen3.5:9b";
  in.usable_vram_mb = 12000;
  in.prompt_tokens = prompt;
  in.desired_context_window = window;
  in.context_window = window;
  return in;
}

TEST(LongContextPlan, WorkedCase) {
  const AgenticLongContextPlan p = plan_long_context(local_inputs(3000, 32768));
  EXPECT_EQ(effective_send_allowance(32768), 26051u);
  EXPECT_EQ(p.compression_level, "light");
  EXPECT_FALSE(p.retrieval_first);
  EXPECT_FALSE(p.true_context_feasible);
  EXPECT_EQ(p.context_lookup_mode, "indexed_context_map");
  EXPECT_TRUE(p.indexed_recall_enabled);
  EXPECT_EQ(p.effective_memory_mode, "compressed_effective_memory");
  EXPECT_EQ(p.acceleration_profile.platform_profile, "capacity_constrained");
  EXPECT_EQ(p.active_attention_tokens, 8192u);
  EXPECT_EQ(p.acceleration_profile.next_context_tokens, 16384u);
  EXPECT_EQ(p.acceleration_profile.growth_trigger_tokens, 5898u);
  EXPECT_EQ(p.acceleration_profile.growth_stage, "small");
  EXPECT_EQ(p.acceleration_profile.max_context_tokens, 32768u);
  EXPECT_EQ(p.request_timeout_secs, 300u);
  EXPECT_EQ(p.prefill_chunk_tokens, 1024u);
  EXPECT_TRUE(p.warnings.empty());
  EXPECT_EQ(p.turbo_pack_policy.policy_name, "sivo_turbopack_capacity_safe");
  EXPECT_EQ(p.turbo_pack_policy.active_pack_target_tokens, 8192u);
  EXPECT_EQ(p.turbo_pack_policy.exact_evidence_tokens, 2048u);
  EXPECT_EQ(p.acceleration_profile.kv_strategy, "sivo_capacity_effective_memory_q4_recent_sink_tiered");
}

TEST(LongContextPlan, ArithmeticHelpers) {
  EXPECT_EQ(effective_send_allowance(4096), 1024u);
  EXPECT_EQ(effective_send_allowance(0), 1024u);
  EXPECT_EQ(pct(26051, 55), 14328u);
  EXPECT_EQ(pct(4294967295u, 2), 42949672u);
  const std::tuple<uint32_t, uint32_t, uint32_t> buckets[] = {
      {7096, 32768, 8192}, {8192, 32768, 8192},   {1, 2048, 2048},
      {4096, 2048, 2048},  {40000, 32768, 32768}, {2000000, 1048576, 1048576}};
  for (const auto& [n, max, want] : buckets) EXPECT_EQ(context_bucket(n, max), want) << n << " " << max;
}

TEST(LongContextPlan, FitBoundaryAndFeasibility) {
  // A prompt exactly at the allowance is not "fit" and raises no prompt warning.
  auto at = local_inputs(26051, 32768);
  at.backend_context_window = 32768;
  const auto p = plan_long_context(at);
  EXPECT_NE(p.compression_level, "fit");
  EXPECT_FALSE(p.needs_context_fit);
  EXPECT_TRUE(p.true_context_feasible);
  EXPECT_TRUE(p.warnings.empty());
  at.prompt_tokens = 26052;
  const auto over = plan_long_context(at);
  EXPECT_EQ(over.compression_level, "fit");
  EXPECT_TRUE(over.needs_context_fit);
  ASSERT_EQ(over.warnings.size(), 1u);
  EXPECT_EQ(
      over.warnings[0],
      "Prompt is estimated at 26052 tokens, above the effective send budget of 26051; largest non-system "
      "context will be fit/compressed before generation.");

  struct Case {
    const char* name;
    const char* model;
    uint32_t desired;
    bool feasible;
  };
  const Case cases[] = {
      {"remote beyond the raw window", "openai/gpt-4.1", 2097152, false},
      {"remote within it", "openai/gpt-4.1", 131072, true},
      {"local with an unknown live window", "ollama/qwen3.5:9b", 131072, false},
      {"a gguf file", "x/model.gguf", 131072, false},
      {"a vllm endpoint", "vllm/qwen", 131072, false},
  };
  for (const auto& c : cases) {
    LongContextInputs in = local_inputs(3000, 131072);
    in.model = c.model;
    in.desired_context_window = c.desired;
    EXPECT_EQ(plan_long_context(in).true_context_feasible, c.feasible) << c.name;
  }
}

TEST(LongContextPlan, LookupMemoryAndSmallWindows) {
  auto tiny = local_inputs(100, 16384);
  tiny.model = "openai/gpt-4.1";
  const auto direct = plan_long_context(tiny);
  EXPECT_EQ(direct.context_lookup_mode, "direct_active_context");
  EXPECT_EQ(direct.effective_memory_mode, "true_context");
  EXPECT_FALSE(long_context_plan_directive(direct).has_value());

  tiny.desired_context_window = tiny.context_window = 32768;
  EXPECT_EQ(plan_long_context(tiny).context_lookup_mode, "indexed_context_map");  // max(P, M) = 32768

  auto small = local_inputs(10, 1024);
  const auto s = plan_long_context(small);
  EXPECT_EQ(s.addressable_context_tokens, 2048u);
  EXPECT_EQ(s.acceleration_profile.max_context_tokens, 2048u);
  EXPECT_EQ(s.active_attention_tokens, 2048u);
  EXPECT_EQ(s.context_lookup_mode, "compact_summary_context");

  auto research = local_inputs(100, 16384);
  research.workload = ContextWorkload::research;
  const auto r = plan_long_context(research);
  EXPECT_TRUE(r.retrieval_first);
  EXPECT_EQ(r.effective_memory_mode, "indexed_effective_memory");
  EXPECT_EQ(r.turbo_pack_policy.hallucination_guard, "exact_evidence_or_refusal");
}

TEST(LongContextPlan, MillionTokenWindowOnALargeMachine) {
  LongContextInputs in;
  in.model = "openai/gpt-4.1";
  in.usable_vram_mb = 80000;
  in.workload = ContextWorkload::coding;
  in.prompt_tokens = 200000;
  in.desired_context_window = 1048576;
  in.context_window = 1048576;
  in.backend_context_window = 262144;
  const auto p = plan_long_context(in);
  ASSERT_EQ(p.warnings.size(), 2u);
  EXPECT_EQ(
      p.warnings[0],
      "Requested 1024K context, but the live backend reports 256K. SIVO will use effective memory fallback "
      "unless the long-context lane is started.");
  EXPECT_TRUE(p.warnings[1].starts_with("1M-class context is treated as normal addressable memory"));
  EXPECT_FALSE(p.true_context_feasible);
  EXPECT_EQ(p.prefill_chunk_tokens, 4096u);
  EXPECT_EQ(p.request_timeout_secs, 1800u);
  EXPECT_EQ(p.acceleration_profile.platform_profile, "capacity_adaptive");
  EXPECT_EQ(p.turbo_pack_policy.policy_name, "sivo_turbopack_verified_1m");
  EXPECT_EQ(p.turbo_pack_policy.exact_evidence_tokens, 16384u);
  EXPECT_TRUE(p.turbo_pack_policy.query_aware_selection);
  EXPECT_EQ(p.acceleration_profile.future_kv_families.size(), 7u);
  // The bucket: big (M >= 128K), coding is not heavy so part = min(P, 16384) and the reserve is
  // 4096; want = 20480 stays under max(16384, P/3) and 98304 -> bucket 32768.
  EXPECT_EQ(p.active_attention_tokens, 32768u);
  const auto directive = long_context_plan_directive(p);
  ASSERT_TRUE(directive.has_value());
  EXPECT_TRUE(
      directive->starts_with("Agentic context plan: workload=coding, mode=compressed_effective_memory, "
                             "lookup=indexed_context_map, prompt_tokens=200000, "
                             "addressable_context_tokens=1048576, active_attention_tokens=32768,"));
  EXPECT_NE(directive->find("verifier_required=true, exact_evidence_tokens=16384. Treat the full"),
            std::string::npos);
}

TEST(ContextWorkloadParse, HintsThenRequestKindThenSignals) {
  using W = ContextWorkload;
  const TriState u = TriState::unknown, y = TriState::yes;
  struct Case {
    std::optional<std::string_view> hint;
    bool image;
    TriState pictures, facts;
    std::optional<std::string_view> makes;
    W want;
  };
  const Case cases[] = {
      {"  UX ", false, u, u, std::nullopt, W::design},
      {"ux-designer", false, u, u, std::nullopt, W::general},
      {"Agentic", false, u, u, "program", W::automation},
      {"browser", false, u, u, std::nullopt, W::app_control},
      {"web", false, u, u, std::nullopt, W::research},
      {"creator", false, u, u, std::nullopt, W::media},
      {"other", false, u, u, "service", W::coding},
      {std::nullopt, true, y, y, "document", W::general},
      {std::nullopt, false, u, u, "three_d_model", W::design},
      {std::nullopt, false, u, u, "drive_this_computer", W::app_control},
      {std::nullopt, false, u, u, "video", W::media},
      {std::nullopt, true, y, y, std::nullopt, W::design},
      {std::nullopt, false, y, y, std::nullopt, W::media},
      {std::nullopt, false, TriState::no, y, std::nullopt, W::research},
      {std::nullopt, false, u, u, std::nullopt, W::general},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_context_workload(c.hint, c.image, c.pictures, c.facts, c.makes), c.want)
        << c.hint.value_or("-") << " " << c.makes.value_or("-");
  }
  EXPECT_EQ(context_workload_name(W::data_analysis), "data_analysis");
}

TEST(LongContextPlan, SerialisedInOrderWithNulls) {
  const auto j = serialize_long_context_plan(plan_long_context(local_inputs(3000, 32768)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {"workload",
                                         "prompt_tokens",
                                         "desired_context_tokens",
                                         "addressable_context_tokens",
                                         "active_attention_tokens",
                                         "backend_context_tokens",
                                         "effective_context_tokens",
                                         "true_context_feasible",
                                         "effective_memory_mode",
                                         "context_lookup_mode",
                                         "indexed_recall_enabled",
                                         "kv_cache_recommendation",
                                         "prefill_chunk_tokens",
                                         "retrieval_first",
                                         "compression_level",
                                         "needs_context_fit",
                                         "prefix_cacheable_tokens",
                                         "stable_prefix_hash",
                                         "prefix_cache_hit_likely",
                                         "request_timeout_secs",
                                         "acceleration_profile",
                                         "turbo_pack_policy",
                                         "warnings"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(j["backend_context_tokens"].is_null());
  EXPECT_TRUE(j["stable_prefix_hash"].is_null());
  EXPECT_EQ(j["workload"], "general");
  EXPECT_EQ(j["acceleration_profile"].size(), 16u);
  EXPECT_EQ(j["turbo_pack_policy"].size(), 19u);
  EXPECT_EQ(j["turbo_pack_policy"]["benchmark_gates"].size(), 8u);
}

TEST(LongContextNoteDue, OnlyRetrievalFirstOrAKnownWindowTooSmallEarnTheNote) {
  const struct {
    const char* name;
    bool retrieval_first;
    std::optional<uint32_t> backend;
    bool feasible;
    bool due;
  } cases[] = {
      {"retrieval first", true, std::nullopt, true, true},
      {"a known window the prompt does not fit", false, 8192, false, true},
      {"a known window that holds it", false, 8192, true, false},
      {"an unknown window cannot show it does not fit", false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgenticLongContextPlan plan;
    plan.retrieval_first = c.retrieval_first;
    plan.backend_context_tokens = c.backend;
    plan.true_context_feasible = c.feasible;
    EXPECT_EQ(long_context_note_due(plan), c.due);
  }
}

}  // namespace
}  // namespace sivo::chat
