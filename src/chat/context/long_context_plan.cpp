// The long-context plan.
#include "chat/context/long_context_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "chat/reply/node_texts.h"
#include "core/text.h"
#include "lanes/kv_cache_policy.h"

namespace sivo::chat {
namespace {

constexpr uint32_t kMinWindow = 2048;
constexpr uint32_t kMaxWindow = 1048576;
constexpr uint32_t k1M = 524288;
constexpr uint32_t k128K = 131072;
constexpr uint32_t k256K = 262144;
constexpr uint32_t kU32Max = 4294967295u;

uint32_t sub0(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }
uint32_t add_sat(uint32_t a, uint32_t b) { return b > kU32Max - a ? kU32Max : a + b; }
uint32_t clamp_window(uint32_t w) { return std::clamp(w, kMinWindow, kMaxWindow); }

bool is_local_spec(std::string_view model) {
  const std::string_view m = text::trim(model);
  if (m.empty() || m.ends_with(".gguf")) return true;
  const size_t slash = m.find('/');
  if (slash == std::string_view::npos) return true;
  const std::string_view engine = m.substr(0, slash);
  return engine == "ollama" || engine == "llama-server" || engine == "vllm" || engine == "sglang";
}

std::string growth_stage(uint32_t active) {
  if (active <= 8192) return "small";
  if (active <= 32768) return "working";
  if (active <= k128K) return "deep";
  if (active <= k256K) return "native_long";
  if (active <= k1M) return "extended";
  return "full_1m";
}

ContextAccelerationProfile acceleration_profile(const LongContextInputs& in, ContextWorkload w,
                                                bool constrained, uint32_t wnd, uint32_t max_w, uint32_t c,
                                                uint32_t allowance, bool retrieval_first, uint32_t active,
                                                uint32_t next) {
  const uint32_t p = in.prompt_tokens;
  ContextAccelerationProfile a;
  a.platform_profile = constrained  ? "capacity_constrained"
                       : wnd >= k1M ? "capacity_1m"
                                    : "capacity_adaptive";
  a.growth_stage = growth_stage(active);
  a.active_context_tokens = active;
  a.next_context_tokens = next;
  a.growth_trigger_tokens = static_cast<uint32_t>(std::lround(static_cast<float>(active) * 0.72f));
  a.max_context_tokens = max_w;
  a.high_fidelity_recent_tokens = constrained ? 2048 : wnd >= k1M ? 8192 : 4096;
  a.high_fidelity_sink_tokens = constrained ? 256 : 512;
  a.capacity_constrained_mode = constrained;
  a.fast_prefill = active < max_w || in.stable_prefix_unchanged;
  a.stable_prefix_reuse = in.stable_prefix_unchanged ||
                          (in.report_stable_prefix_hash.has_value() && in.report_cacheable_tokens >= 512);
  const uint32_t x = std::max(max_w, c);
  const bool retrieval = is_retrieval_workload(w);
  if (constrained)
    a.kv_strategy = "sivo_capacity_effective_memory_q4_recent_sink_tiered";
  else if (x < k1M && p <= allowance)
    a.kv_strategy = retrieval ? "sivo_hybrid_evidence_preserving" : "sivo_small_active_window_prefix_reuse";
  else
    a.kv_strategy = "sivo_adaptive_q4_recent_sink_ramp";
  a.future_kv_families = {"InnerQ-style inner-dimension grouping", "ARKV-style adaptive precision/eviction",
                          "TTKV-style temporal tiers"};
  if (!(x < k256K && !retrieval_first)) {
    a.future_kv_families.emplace_back("TriAttention-style pre-RoPE importance scoring");
    a.future_kv_families.emplace_back("KVzip-style reusable compressed context blocks");
    if (x >= k1M) {
      a.future_kv_families.emplace_back("TurboQuant/QJL-style ultra-low-bit KV");
      a.future_kv_families.emplace_back("TCQ/Q-Palette-style fractional-bit codebooks");
    }
  }
  if (retrieval) a.future_kv_families.emplace_back("CompressKV-style semantic retrieval heads");
  if (constrained)
    a.rationale =
        "Capacity-constrained profile: keep the active window small, preserve recent and sink tokens at "
        "higher "
        "fidelity, and rely on retrieval plus durable summaries before allocating more RAM.";
  else if (active < max_w)
    a.rationale =
        "Fast-ramp profile: start with the smallest context bucket that fits the prompt and retained signal, "
        "then "
        "grow by buckets only when pressure crosses the trigger.";
  else
    a.rationale =
        "Full-window profile: prompt pressure already requires the largest available window, so compression "
        "and "
        "retrieval guard quality.";
  return a;
}

ContextTurboPackPolicy turbo_pack(const LongContextInputs& in, ContextWorkload w, bool constrained,
                                  uint32_t c, uint32_t allowance, bool retrieval_first,
                                  const std::string& compression, const std::string& kv_rec, uint32_t active,
                                  bool stable_prefix_reuse) {
  const uint32_t p = in.prompt_tokens;
  const uint64_t vram = in.usable_vram_mb;
  const uint32_t xe = std::max(c, in.context_window);
  const bool evidence = is_evidence_workload(w);
  const bool retrieval = is_retrieval_workload(w);
  ContextTurboPackPolicy t;
  t.policy_name = constrained ? "sivo_turbopack_capacity_safe"
                  : xe >= k1M ? "sivo_turbopack_verified_1m"
                  : evidence  ? "sivo_turbopack_evidence_guarded"
                              : "sivo_turbopack_balanced";
  t.base_kv_cache_type = kv_rec;
  const lanes::KvCachePlan kv = lanes::choose_auto_kv_cache(in.model, c, vram, static_cast<uint8_t>(w));
  t.key_cache_type = kv.k_type;
  t.value_cache_type = kv.v_type;
  const char* hi = vram >= 6144 ? "q8_0" : "q4_0";
  t.evidence_cache_type = t.recent_cache_type = t.sink_cache_type = hi;
  t.cold_cache_type = (xe >= k128K || constrained) ? std::string("q4_0") : kv_rec;
  t.active_pack_target_tokens = constrained ? std::min<uint32_t>(active, 8192)
                                : xe >= k1M ? std::min<uint32_t>(active, 32768)
                                            : active;
  if (constrained)
    t.exact_evidence_tokens = evidence ? 4096 : 2048;
  else if (xe >= k1M && evidence)
    t.exact_evidence_tokens = 16384;
  else if (xe < k128K)
    t.exact_evidence_tokens = retrieval ? 8192 : 4096;
  else
    t.exact_evidence_tokens = 8192;
  t.query_aware_selection = xe >= k128K || retrieval_first ||
                            (in.backend_context_window ? *in.backend_context_window < c : xe >= k1M);
  t.delayed_eviction = evidence || compression != "light";
  t.storage_backed_cache = stable_prefix_reuse || retrieval_first || xe >= k128K;
  const bool light_kind =
      w == ContextWorkload::general || w == ContextWorkload::design || w == ContextWorkload::media;
  t.verifier_required =
      !(light_kind && xe < k128K && p <= allowance && !retrieval_first && compression == "light");
  t.aggressive_compression_allowed = !t.verifier_required;
  t.hallucination_guard = (xe >= k128K || retrieval) ? "exact_evidence_or_refusal"
                          : evidence                 ? "source_anchored_reasoning"
                          : t.verifier_required      ? "claim_receipt_required"
                                                     : "light_chat_summary_ok";
  t.experimental_methods = {"TurboQuant/QJL inner-product-preserving KV quantization",
                            "KVQuant/KIVI asymmetric key-value precision",
                            "InnerQ hardware-aware inner-dimension grouping",
                            "ARKV tri-state retain/quantize/evict policy",
                            "AQUA-KV adaptive key/value dependency quantization",
                            "KVzap fast adaptive KV pruning",
                            "DeltaKV residual long-range similarity compression"};
  if (t.query_aware_selection) {
    t.experimental_methods.emplace_back("Quest/RetrievalAttention query-aware KV page selection");
    t.experimental_methods.emplace_back("DASH-KV asymmetric hash lookup for long attention");
  }
  if (t.delayed_eviction) {
    t.experimental_methods.emplace_back("LongFlow/DMS delayed eviction for long reasoning outputs");
    t.experimental_methods.emplace_back("TriAttention pre-RoPE importance scoring");
  }
  if (t.storage_backed_cache) {
    t.experimental_methods.emplace_back("LMCache/KVTC storage-backed reusable KV blocks");
    t.experimental_methods.emplace_back("ShadowKV-style low-rank key/value offload watchlist");
  }
  if (constrained) t.experimental_methods.emplace_back("On-device adaptive bit allocation controller");
  t.benchmark_gates = {"multi-needle recall across every context decile",
                       "NoLiMa-style non-literal recall",
                       "Text2JSON-style context-intensive extraction",
                       "exact path, number, and quote preservation",
                       "multi-hop and aggregation over long chat/code corpora",
                       "contradiction and negative-search coverage checks",
                       "100+ turn chat compression regression",
                       "tool-call and app-control stability under compressed KV"};
  if (constrained)
    t.rationale =
        "Use a tiny active pack, q4 cold cache, exact source fetches, and verifier gates before expanding. "
        "This is "
        "driven by available RAM/VRAM pressure, not by device labels.";
  else if (xe >= k1M)
    t.rationale =
        "Treat 1M as normal addressable memory, but answer from a query-built active pack with exact "
        "evidence and "
        "verification instead of brute-force prefilling every token.";
  else if (evidence)
    t.rationale =
        "Preserve evidence, instructions, code, and recent reasoning at higher fidelity while compressing "
        "colder "
        "context only after retrieval and verification.";
  else
    t.rationale =
        "Use balanced q8/q4 cache policy, prefix reuse, and light summaries for normal chat without spending "
        "full "
        "long-context budget.";
  return t;
}

}  // namespace

std::string_view context_workload_name(ContextWorkload w) {
  static constexpr std::array<std::string_view, 9> kNames = {"general",       "coding",   "research",
                                                             "design",        "media",    "app_control",
                                                             "data_analysis", "business", "automation"};
  return kNames[static_cast<size_t>(w)];
}

bool is_retrieval_workload(ContextWorkload w) {
  return w == ContextWorkload::research || w == ContextWorkload::app_control ||
         w == ContextWorkload::data_analysis || w == ContextWorkload::business;
}

bool is_heavy_workload(ContextWorkload w) {
  return is_retrieval_workload(w) || w == ContextWorkload::design || w == ContextWorkload::media;
}

bool is_evidence_workload(ContextWorkload w) {
  return w != ContextWorkload::general && w != ContextWorkload::design && w != ContextWorkload::media;
}

ContextWorkload parse_context_workload(std::optional<std::string_view> hint, bool has_reference_image,
                                       TriState wants_pictures, TriState needs_current_facts,
                                       std::optional<std::string_view> makes) {
  if (hint) {
    const std::string h = text::ascii_lower(text::trim(*hint));
    struct Word {
      std::string_view word;
      ContextWorkload workload;
    };
    static constexpr Word kWords[] = {
        {"design", ContextWorkload::design},
        {"designer", ContextWorkload::design},
        {"ui", ContextWorkload::design},
        {"ux", ContextWorkload::design},
        {"image", ContextWorkload::media},
        {"media", ContextWorkload::media},
        {"video", ContextWorkload::media},
        {"creator", ContextWorkload::media},
        {"operator", ContextWorkload::app_control},
        {"control", ContextWorkload::app_control},
        {"app_control", ContextWorkload::app_control},
        {"desktop", ContextWorkload::app_control},
        {"browser", ContextWorkload::app_control},
        {"automation", ContextWorkload::automation},
        {"agent", ContextWorkload::automation},
        {"agentic", ContextWorkload::automation},
        {"research", ContextWorkload::research},
        {"web", ContextWorkload::research},
        {"sources", ContextWorkload::research},
    };
    for (const auto& w : kWords) {
      if (h == w.word) return w.workload;
    }
  }
  if (makes) {
    const std::string_view k = *makes;
    if (k == "words" || k == "document") return ContextWorkload::general;
    if (k == "web_page" || k == "game" || k == "three_d_model") return ContextWorkload::design;
    if (k == "image" || k == "video") return ContextWorkload::media;
    if (k == "program" || k == "service") return ContextWorkload::coding;
    if (k == "drive_this_computer") return ContextWorkload::app_control;
  }
  if (has_reference_image) return ContextWorkload::design;
  if (wants_pictures == TriState::yes) return ContextWorkload::media;
  if (needs_current_facts == TriState::yes) return ContextWorkload::research;
  return ContextWorkload::general;
}

void take_budget_report(LongContextInputs& in, const ContextBudgetReport& report) {
  in.report_cacheable_tokens = report.cacheable_tokens;
  in.report_retained_tokens = report.retained_tokens;
  in.report_stable_prefix_hash = report.stable_prefix_hash;
}

uint32_t pct(uint32_t x, uint32_t k) {
  const uint64_t product = uint64_t{x} * k;
  if (product > kU32Max) return 42949672u;
  return static_cast<uint32_t>(product / 100);
}

uint32_t effective_send_allowance(uint32_t e) {
  const auto share = static_cast<uint32_t>(static_cast<float>(e) * 0.08f);
  return std::max<uint32_t>(1024, sub0(sub0(e, 4096), share));
}

uint32_t context_bucket(uint32_t n, uint32_t max) {
  for (uint32_t b = kMinWindow; b <= kMaxWindow; b *= 2) {
    if (b >= n && b <= max) return b;
  }
  return max;
}

AgenticLongContextPlan plan_long_context(const LongContextInputs& in) {
  const ContextWorkload w = in.workload;
  const uint32_t p = in.prompt_tokens, d = in.desired_context_window, e = in.context_window;
  const std::optional<uint32_t> b = in.backend_context_window;
  const uint64_t vram = in.usable_vram_mb;

  const uint32_t m = std::max(d, e);
  const uint32_t addressable = std::max({kMinWindow, p, m});
  const uint32_t c = clamp_window(m);
  const uint32_t allowance = effective_send_allowance(e);
  const bool local = is_local_spec(in.model);

  bool feasible = false;
  if (b)
    feasible = *b >= d && p <= allowance;
  else
    feasible = !local && p <= allowance && d <= c;

  std::string compression;
  bool retrieval_first = false;
  if (p > allowance) {
    compression = "fit";
    retrieval_first = true;
  } else {
    retrieval_first = is_retrieval_workload(w) || p > pct(allowance, 55);
    compression = p > pct(allowance, 85) ? "aggressive" : p > pct(allowance, 65) ? "moderate" : "light";
  }

  AgenticLongContextPlan plan;
  plan.workload = w;
  plan.prompt_tokens = p;
  plan.desired_context_tokens = d;
  plan.addressable_context_tokens = addressable;
  plan.backend_context_tokens = b;
  plan.effective_context_tokens = e;
  plan.true_context_feasible = feasible;
  plan.retrieval_first = retrieval_first;
  plan.compression_level = compression;
  if (std::max(p, m) >= 32768 || retrieval_first) {
    plan.context_lookup_mode = "indexed_context_map";
    plan.indexed_recall_enabled = true;
  } else {
    plan.context_lookup_mode = feasible ? "direct_active_context" : "compact_summary_context";
  }
  plan.effective_memory_mode = feasible          ? "true_context"
                               : retrieval_first ? "indexed_effective_memory"
                                                 : "compressed_effective_memory";

  if (d >= k1M && b.value_or(0) < d) {
    plan.warnings.push_back(
        fmt::format("Requested {}K context, but the live backend reports {}K. SIVO will use effective memory "
                    "fallback unless the "
                    "long-context lane is started.",
                    d / 1024, b.value_or(0) / 1024));
  }
  if (p > allowance) {
    plan.warnings.push_back(
        fmt::format("Prompt is estimated at {} tokens, above the effective send budget of {}; largest "
                    "non-system context will be "
                    "fit/compressed before generation.",
                    p, allowance));
  }
  if (m >= k1M) {
    plan.warnings.emplace_back(
        "1M-class context is treated as normal addressable memory: keep the full workspace indexed, reuse "
        "stable "
        "KV/prefix blocks, and only prefill the query-relevant active pack unless raw full-attention is "
        "explicitly "
        "needed.");
  }
  if (std::max(p, m) > kMaxWindow) {
    plan.warnings.push_back(
        fmt::format("Requested {}K virtual addressable context exceeds the current {}K raw backend window; "
                    "SIVO will use indexed "
                    "memory plus a small verified active pack instead of brute-force raw prefill.",
                    addressable / 1024, 1024));
  }

  const uint32_t wnd = b ? *b : c;
  const uint32_t max_w = clamp_window(wnd);
  const bool constrained = vram <= 9216 || (wnd <= k128K && vram <= 12288);

  const bool heavy = is_heavy_workload(w);
  const uint32_t retained =
      std::min<uint32_t>(16384, std::max(in.report_cacheable_tokens / 2, in.report_retained_tokens));
  const uint32_t reserve = heavy ? 8192 : 4096;
  const uint32_t floor = constrained ? 4096 : 8192;
  const bool big = m >= k128K || p > allowance;
  uint32_t part = p;
  if (big) {
    const uint32_t cap1 = m < k1M ? (heavy ? 24576 : 16384) : (heavy ? 32768 : 16384);
    part = std::min(p, cap1);
  }
  uint32_t want = std::max(floor, add_sat(add_sat(retained, part), reserve));
  if (big) {
    const uint32_t cap2 = m < k1M ? (heavy ? 32768 : 24576) : (heavy ? 32768 : 16384);
    want = std::max(floor, std::min({uint32_t{98304}, want, std::max(cap2, p / 3)}));
  }
  const uint32_t active = context_bucket(want, max_w);
  const uint32_t next = std::max(context_bucket(add_sat(active, 1), max_w), active);
  plan.active_attention_tokens = active;

  plan.acceleration_profile =
      acceleration_profile(in, w, constrained, wnd, max_w, c, allowance, retrieval_first, active, next);
  plan.kv_cache_recommendation = lanes::recommended_kv_cache_type(c, vram);
  plan.turbo_pack_policy =
      turbo_pack(in, w, constrained, c, allowance, retrieval_first, compression, plan.kv_cache_recommendation,
                 active, plan.acceleration_profile.stable_prefix_reuse);

  plan.prefill_chunk_tokens = (m >= k1M && vram >= 64000) ? 4096 : (m >= k1M || m >= k128K) ? 2048 : 1024;
  const uint32_t t = std::max(p, c);
  plan.request_timeout_secs = t >= k1M ? 1800 : t >= k256K ? 900 : t >= k128K ? 600 : 300;
  plan.needs_context_fit = p > allowance;
  plan.prefix_cacheable_tokens = in.report_cacheable_tokens;
  plan.stable_prefix_hash = in.report_stable_prefix_hash;
  plan.prefix_cache_hit_likely = in.stable_prefix_unchanged;
  return plan;
}

std::optional<std::string> long_context_plan_directive(const AgenticLongContextPlan& plan) {
  if (plan.true_context_feasible && !plan.retrieval_first) return std::nullopt;
  return fmt::format(
      "{} workload={}, mode={}, lookup={}, prompt_tokens={}, "
      "addressable_context_tokens={}, "
      "active_attention_tokens={}, active_context_tokens={}, effective_context_tokens={}, "
      "platform_profile={}, "
      "kv_strategy={}, turbo_pack={}, verifier_required={}, exact_evidence_tokens={}. Treat the full "
      "addressable "
      "context as indexed memory, use recalled and retrieved evidence first, and fetch exact source text "
      "when exact "
      "wording matters.",
      kContextPlanHead, context_workload_name(plan.workload), plan.effective_memory_mode,
      plan.context_lookup_mode, plan.prompt_tokens, plan.addressable_context_tokens,
      plan.active_attention_tokens, plan.acceleration_profile.active_context_tokens,
      plan.effective_context_tokens, plan.acceleration_profile.platform_profile,
      plan.acceleration_profile.kv_strategy, plan.turbo_pack_policy.policy_name,
      plan.turbo_pack_policy.verifier_required ? "true" : "false",
      plan.turbo_pack_policy.exact_evidence_tokens);
}

bool long_context_note_due(const AgenticLongContextPlan& plan) {
  return plan.retrieval_first || (plan.backend_context_tokens && !plan.true_context_feasible);
}

nlohmann::ordered_json serialize_long_context_plan(const AgenticLongContextPlan& plan) {
  using nlohmann::ordered_json;
  const auto& a = plan.acceleration_profile;
  ordered_json accel;
  accel["platform_profile"] = a.platform_profile;
  accel["growth_stage"] = a.growth_stage;
  accel["active_context_tokens"] = a.active_context_tokens;
  accel["next_context_tokens"] = a.next_context_tokens;
  accel["growth_trigger_tokens"] = a.growth_trigger_tokens;
  accel["max_context_tokens"] = a.max_context_tokens;
  accel["high_fidelity_recent_tokens"] = a.high_fidelity_recent_tokens;
  accel["high_fidelity_sink_tokens"] = a.high_fidelity_sink_tokens;
  accel["capacity_constrained_mode"] = a.capacity_constrained_mode;
  accel["fast_prefill"] = a.fast_prefill;
  accel["stable_prefix_reuse"] = a.stable_prefix_reuse;
  accel["bundled_runtime"] = a.bundled_runtime;
  accel["requires_sidecar_install"] = a.requires_sidecar_install;
  accel["kv_strategy"] = a.kv_strategy;
  accel["future_kv_families"] = a.future_kv_families;
  accel["rationale"] = a.rationale;

  const auto& t = plan.turbo_pack_policy;
  ordered_json turbo;
  turbo["policy_name"] = t.policy_name;
  turbo["base_kv_cache_type"] = t.base_kv_cache_type;
  turbo["key_cache_type"] = t.key_cache_type;
  turbo["value_cache_type"] = t.value_cache_type;
  turbo["evidence_cache_type"] = t.evidence_cache_type;
  turbo["recent_cache_type"] = t.recent_cache_type;
  turbo["sink_cache_type"] = t.sink_cache_type;
  turbo["cold_cache_type"] = t.cold_cache_type;
  turbo["active_pack_target_tokens"] = t.active_pack_target_tokens;
  turbo["exact_evidence_tokens"] = t.exact_evidence_tokens;
  turbo["query_aware_selection"] = t.query_aware_selection;
  turbo["delayed_eviction"] = t.delayed_eviction;
  turbo["storage_backed_cache"] = t.storage_backed_cache;
  turbo["verifier_required"] = t.verifier_required;
  turbo["hallucination_guard"] = t.hallucination_guard;
  turbo["aggressive_compression_allowed"] = t.aggressive_compression_allowed;
  turbo["experimental_methods"] = t.experimental_methods;
  turbo["benchmark_gates"] = t.benchmark_gates;
  turbo["rationale"] = t.rationale;

  ordered_json out;
  out["workload"] = context_workload_name(plan.workload);
  out["prompt_tokens"] = plan.prompt_tokens;
  out["desired_context_tokens"] = plan.desired_context_tokens;
  out["addressable_context_tokens"] = plan.addressable_context_tokens;
  out["active_attention_tokens"] = plan.active_attention_tokens;
  out["backend_context_tokens"] =
      plan.backend_context_tokens ? ordered_json(*plan.backend_context_tokens) : ordered_json();
  out["effective_context_tokens"] = plan.effective_context_tokens;
  out["true_context_feasible"] = plan.true_context_feasible;
  out["effective_memory_mode"] = plan.effective_memory_mode;
  out["context_lookup_mode"] = plan.context_lookup_mode;
  out["indexed_recall_enabled"] = plan.indexed_recall_enabled;
  out["kv_cache_recommendation"] = plan.kv_cache_recommendation;
  out["prefill_chunk_tokens"] = plan.prefill_chunk_tokens;
  out["retrieval_first"] = plan.retrieval_first;
  out["compression_level"] = plan.compression_level;
  out["needs_context_fit"] = plan.needs_context_fit;
  out["prefix_cacheable_tokens"] = plan.prefix_cacheable_tokens;
  out["stable_prefix_hash"] =
      plan.stable_prefix_hash ? ordered_json(*plan.stable_prefix_hash) : ordered_json();
  out["prefix_cache_hit_likely"] = plan.prefix_cache_hit_likely;
  out["request_timeout_secs"] = plan.request_timeout_secs;
  out["acceleration_profile"] = std::move(accel);
  out["turbo_pack_policy"] = std::move(turbo);
  out["warnings"] = plan.warnings;
  return out;
}

}  // namespace sivo::chat
