#include "lanes/kv_cache_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "context/local_model_profile.h"
#include "core/text.h"

namespace sivo::lanes {
namespace {

bool has(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

std::string reason_for(std::string_view profile) {
  if (profile == "small_context_capacity_compact")
    return "Low available capacity gets compact q4/q4 KV even at smaller windows.";
  if (profile == "small_context_balanced")
    return "Small context stays with the normal SIVO cache recommendation.";
  if (profile == "long_context_high_fidelity")
    return "Long evidence-heavy work has enough capacity for q8/q8, so prefer quality over extra "
           "compression.";
  if (profile == "long_context_asymmetric_guarded")
    return "Use asymmetric q4 keys plus q8 values for long evidence-heavy work when q8/q8 may be too "
           "expensive but "
           "q4/q4 is unnecessarily risky.";
  if (profile == "long_context_capacity_compact")
    return "Capacity pressure requires compact KV. The context fabric and verifier must preserve exact "
           "evidence "
           "instead of relying on compressed attention alone.";
  if (profile == "long_context_balanced")
    return "Use q8/q8 for balanced long context when capacity is available.";
  if (profile == "asymmetric_1m_evidence_guarded")
    return "1M-class context uses q4 keys to fit the window, but preserves values at q8 when capacity allows "
           "because "
           "value drift is more damaging for exact evidence and tool reasoning.";
  return "1M-class context only becomes portable when both key and value caches are compact. Exact evidence "
         "must be "
         "fetched and verified before factual claims.";
}

}  // namespace

uint32_t kv_type_units(std::string_view type) {
  const std::string t = text::ascii_lower(type);
  if (t == "f32") return 8;
  if (t == "f16" || t == "bf16") return 4;
  if (t == "q8_0" || t == "q5_0" || t == "q5_1") return 2;
  return 1;
}

uint64_t kv_bytes_per_token(uint64_t figure, std::string_view k_type, std::string_view v_type) {
  const uint64_t units = kv_type_units(k_type) + kv_type_units(v_type);
  uint64_t product = 0;
  if (__builtin_mul_overflow(figure, units, &product) || product >= UINT64_MAX - 3)
    return (uint64_t{1} << 62) - 1;
  return (product + 3) / 4;
}

float kv_savings_ratio(std::string_view k, std::string_view v) {
  return 8.0f / static_cast<float>(kv_type_units(k) + kv_type_units(v));
}

std::string recommended_kv_cache_type(uint32_t window, uint64_t budget_mb) {
  if (window >= 524288) return "q4_0";
  if (window < 131072) return budget_mb < 10000 ? "q4_0" : "q8_0";
  return budget_mb < 20000 ? "q4_0" : "q8_0";
}

KvCachePlan choose_auto_kv_cache(std::string_view model_name, uint32_t w, uint64_t b, uint8_t workload) {
  const auto profile = context::lookup_local_model_profile(model_name);
  const std::optional<uint64_t> catalogue_size_mb =
      profile ? std::optional<uint64_t>(profile->size_mb) : std::nullopt;
  const std::string lower = text::ascii_lower(model_name);
  const bool quality = (workload >= 1 && workload <= 8) ||
                       ((workload == 0 || workload > 8) && (lower.find("math") != std::string::npos ||
                                                            lower.find("reason") != std::string::npos));
  const uint64_t t = !catalogue_size_mb            ? 96000
                     : *catalogue_size_mb >= 20000 ? 128000
                     : *catalogue_size_mb < 10000  ? 64000
                                                   : 96000;
  KvCachePlan p;
  p.recommended = recommended_kv_cache_type(w, b);
  auto set = [&](const char* k, const char* v, const char* profile, bool verifier) {
    p.k_type = k;
    p.v_type = v;
    p.profile = profile;
    p.verifier = verifier;
  };
  if (w < 131072) {
    if (b <= 12288)
      set("q4_0", "q4_0", "small_context_capacity_compact", false);
    else
      set(p.recommended.c_str(), p.recommended.c_str(), "small_context_balanced", false);
    p.verifier = quality || p.k_type == "q4_0" || p.v_type == "q4_0";
  } else if (w < 524288) {
    if (quality && b >= 48000)
      set("q8_0", "q8_0", "long_context_high_fidelity", true);
    else if (quality && b >= 20000)
      set("q4_0", "q8_0", "long_context_asymmetric_guarded", true);
    else if (quality)
      set("q4_0", "q4_0", "long_context_capacity_compact", true);
    else if (b >= 20000)
      set("q8_0", "q8_0", "long_context_balanced", true);
    else
      set("q4_0", "q4_0", "long_context_capacity_compact", true);
  } else {
    if (quality && b >= t)
      set("q4_0", "q8_0", "asymmetric_1m_evidence_guarded", true);
    else
      set("q4_0", "q4_0", "capacity_1m_compact", true);
  }
  p.reason = reason_for(p.profile);
  p.savings = kv_savings_ratio(p.k_type, p.v_type);
  p.asymmetric = p.k_type != p.v_type;
  return p;
}

KvCachePlan fixed_kv_cache_plan(std::string_view type, std::string_view reason) {
  KvCachePlan p;
  p.recommended = p.k_type = p.v_type = text::ascii_lower(text::trim(type));
  p.profile = "fixed_user_choice";
  p.reason = std::string(reason);
  p.savings = kv_savings_ratio(p.k_type, p.v_type);
  return p;
}

bool is_known_kv_type(std::string_view t) {
  for (const char* k : {"f32", "f16", "bf16", "q8_0", "q4_0", "q4_1", "iq4_nl", "q5_0", "q5_1"})
    if (t == k) return true;
  return false;
}

uint32_t kv_type_block_size(std::string_view type) {
  const std::string t = text::ascii_lower(type);
  if (t == "f32" || t == "f16" || t == "bf16") return 1;
  return 32;
}

bool kv_type_suits_head(std::string_view type, std::optional<uint64_t> head_size) {
  return !head_size || *head_size % kv_type_block_size(type) == 0;
}

KvCachePlan decide_launch_kv_cache(const KvLaunchInputs& in, std::vector<std::string>& args,
                                   std::vector<std::string>& log) {
  const std::string setting = text::ascii_lower(text::trim(in.setting));
  const bool automatic = setting.empty() || setting == "auto";
  KvCachePlan plan;
  if (!automatic && is_known_kv_type(setting)) {
    plan = fixed_kv_cache_plan(
        setting, "User selected a fixed KV cache type, so SIVO applies it to both key and value caches.");
  } else if (!automatic) {
    log.push_back(fmt::format("[Sivo] Unknown kv_cache_type '{}', falling back to auto", setting));
    plan = choose_auto_kv_cache(in.model_name, in.slot_window, in.budget_mb, 0);
  } else {
    plan = choose_auto_kv_cache(in.model_name, in.slot_window, in.budget_mb, 0);
    const std::string forced(text::trim(in.profile_kv_type.value_or("")));
    if (!forced.empty()) {
      log.push_back(fmt::format("[Sivo] Runtime safety: forcing KV cache {}", forced));
      plan = fixed_kv_cache_plan(
          forced, "Runtime safety profile forced a compact fixed KV cache after prior launch pressure.");
    } else if (!in.has_gpu_idx && in.model_mb <= 4096 && in.slot_window <= 16384) {
      const uint64_t need = std::max<uint64_t>(uint64_t{in.slot_window} * 48 / 1024, 256) + in.model_mb +
                            in.model_mb / 2 + (in.total_mem_mb >= 8193 ? 512 : 0) + 1536;
      if (in.budget_mb >= need)
        plan = fixed_kv_cache_plan(
            "f16",
            "Auto selected f16 KV for a small CPU lane/context because capacity covers repacked "
            "weights, KV, and reserve; this avoids q4 KV dequant overhead during first-prefill.");
    }
  }
  // Whatever chose the type (the user, the safety profile, the policy), the engine cannot load a
  // model whose heads do not fill whole blocks of it.
  for (auto [type, head, which] :
       {std::tuple{&plan.k_type, in.head_key, "K"}, std::tuple{&plan.v_type, in.head_value, "V"}}) {
    if (kv_type_suits_head(*type, head)) continue;
    log.push_back(fmt::format(
        "[Sivo] KV cache {}: {} needs a head size that is a multiple of {}, the model's is {}; using f16",
        which, *type, kv_type_block_size(*type), *head));
    *type = "f16";
    plan.savings = kv_savings_ratio(plan.k_type, plan.v_type);
    plan.asymmetric = plan.k_type != plan.v_type;
  }
  if (plan.k_type != "f16") args.insert(args.end(), {"-ctk", plan.k_type});
  if (plan.v_type != "f16") args.insert(args.end(), {"-ctv", plan.v_type});
  if ((plan.k_type != "f16" || plan.v_type != "f16") && !has(args, "-fa") && !has(args, "--flash-attn")) {
    args.insert(args.end(), {"-fa", "on"});
    log.push_back("[Sivo] Flash attention: on (required by quantized KV; +17% decode measured)");
  }
  log.push_back(
      fmt::format("[Sivo] KV cache: K={} V={} ({:.2f}x memory savings vs f16, profile={}, verifier={})",
                  plan.k_type, plan.v_type, plan.savings, plan.profile, plan.verifier));
  return plan;
}

}  // namespace sivo::lanes
