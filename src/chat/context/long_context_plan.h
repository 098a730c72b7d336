// The long-context plan of one turn: whether the prompt fits as true context or the conversation
// must be looked up through an index, how hard colder context may be compressed, which KV-cache
// precision each kind of token gets, and how large the active attention window starts and when
// it grows. Advisory: the turn logs it, adds a short directive when the prompt does not fit
// plainly, and the context-plan readers show it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/context/context_budget_report.h"

namespace sivo::chat {

enum class ContextWorkload {
  general,
  coding,
  research,
  design,
  media,
  app_control,
  data_analysis,
  business,
  automation
};

std::string_view context_workload_name(ContextWorkload w);
// research, app_control, data_analysis, business.
bool is_retrieval_workload(ContextWorkload w);
// The retrieval workloads, design and media.
bool is_heavy_workload(ContextWorkload w);
// All but general, design and media.
bool is_evidence_workload(ContextWorkload w);

enum class TriState { yes, no, unknown };

// `hint` trimmed and ASCII lower-cased, matched exactly against the hint words; else the request
// kind (`makes`: "words", "document", "web_page", "game", "three_d_model", "image", "video",
// "program", "service", "drive_this_computer"); with no request kind, the reference image, the
// wish for pictures and the need for current facts decide.
ContextWorkload parse_context_workload(std::optional<std::string_view> hint, bool has_reference_image,
                                       TriState wants_pictures, TriState needs_current_facts,
                                       std::optional<std::string_view> makes);

struct ContextAccelerationProfile {
  std::string platform_profile;
  std::string growth_stage;
  uint32_t active_context_tokens = 0;
  uint32_t next_context_tokens = 0;
  uint32_t growth_trigger_tokens = 0;
  uint32_t max_context_tokens = 0;
  uint32_t high_fidelity_recent_tokens = 0;
  uint32_t high_fidelity_sink_tokens = 0;
  bool capacity_constrained_mode = false;
  bool fast_prefill = false;
  bool stable_prefix_reuse = false;
  bool bundled_runtime = true;
  bool requires_sidecar_install = false;
  std::string kv_strategy;
  std::vector<std::string> future_kv_families;
  std::string rationale;
};

struct ContextTurboPackPolicy {
  std::string policy_name;
  std::string base_kv_cache_type;
  std::string key_cache_type;
  std::string value_cache_type;
  std::string evidence_cache_type;
  std::string recent_cache_type;
  std::string sink_cache_type;
  std::string cold_cache_type;
  uint32_t active_pack_target_tokens = 0;
  uint32_t exact_evidence_tokens = 0;
  bool query_aware_selection = false;
  bool delayed_eviction = false;
  bool storage_backed_cache = false;
  bool verifier_required = false;
  std::string hallucination_guard;
  bool aggressive_compression_allowed = false;
  std::vector<std::string> experimental_methods;
  std::vector<std::string> benchmark_gates;
  std::string rationale;
};

struct AgenticLongContextPlan {
  ContextWorkload workload = ContextWorkload::general;
  uint32_t prompt_tokens = 0;
  uint32_t desired_context_tokens = 0;
  uint32_t addressable_context_tokens = 0;
  uint32_t active_attention_tokens = 0;
  std::optional<uint32_t> backend_context_tokens;
  uint32_t effective_context_tokens = 0;
  bool true_context_feasible = false;
  std::string effective_memory_mode;
  std::string context_lookup_mode;
  bool indexed_recall_enabled = false;
  std::string kv_cache_recommendation;
  uint32_t prefill_chunk_tokens = 0;
  bool retrieval_first = false;
  std::string compression_level;
  bool needs_context_fit = false;
  uint32_t prefix_cacheable_tokens = 0;
  std::optional<std::string> stable_prefix_hash;
  bool prefix_cache_hit_likely = false;
  uint64_t request_timeout_secs = 0;
  ContextAccelerationProfile acceleration_profile;
  ContextTurboPackPolicy turbo_pack_policy;
  std::vector<std::string> warnings;
};

struct LongContextInputs {
  std::string model;
  uint64_t usable_vram_mb = 8192;  // of the GPU inventory (8192 when no GPU reports memory)
  ContextWorkload workload = ContextWorkload::general;
  uint32_t prompt_tokens = 0;
  uint32_t desired_context_window = 0;
  std::optional<uint32_t> backend_context_window;  // when the live backend's window is known
  uint32_t context_window = 0;                     // the window in force
  uint32_t report_cacheable_tokens = 0;
  uint32_t report_retained_tokens = 0;
  std::optional<std::string> report_stable_prefix_hash;
  bool stable_prefix_unchanged = false;
};
// The report's figures copied into the inputs.
void take_budget_report(LongContextInputs& in, const ContextBudgetReport& report);

// x * k / 100 in 32-bit arithmetic; a product that overflows gives 42949672.
uint32_t pct(uint32_t x, uint32_t k);
// max(1024, (window - 4096) - floor(window x 0.08)), subtractions stopping at 0.
uint32_t effective_send_allowance(uint32_t context_window);
// The smallest power-of-two bucket from 2048 to 1048576 that is at least `n` and at most `max`;
// `max` when none is.
uint32_t context_bucket(uint32_t n, uint32_t max);

AgenticLongContextPlan plan_long_context(const LongContextInputs& in);

// Nothing when the prompt fits as true context without retrieval first.
std::optional<std::string> long_context_plan_directive(const AgenticLongContextPlan& plan);

// Whether the plan's directive is worth a model's reading: retrieval comes first, or the live
// backend's window is known and the prompt does not fit it plainly. A lane whose window is not
// known cannot show that a prompt does not fit.
bool long_context_note_due(const AgenticLongContextPlan& plan);

nlohmann::ordered_json serialize_long_context_plan(const AgenticLongContextPlan& plan);

}  // namespace sivo::chat
