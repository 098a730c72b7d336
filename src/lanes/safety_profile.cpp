#include "lanes/safety_profile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "core/hash.h"
#include "core/json_watch.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "lanes/context_rungs.h"
#include "lanes/kv_cache_policy.h"

namespace sivo::lanes {
namespace {

using ordered = nlohmann::ordered_json;
using nlohmann::json;

template <class T>
ordered opt(const std::optional<T>& v) {
  return v ? ordered(*v) : ordered(nullptr);
}

template <class T>
bool read_opt(const json& obj, const char* key, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else {
    if (!it->is_number_unsigned()) return false;
    const uint64_t v = it->get<uint64_t>();
    if (v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
  }
  return true;
}

}  // namespace

std::string serialize_safety_profile(const LlamaLaunchSafetyProfile& p) {
  ordered o;
  o["max_context_tokens"] = opt(p.max_context_tokens);
  o["kv_cache_type"] = opt(p.kv_cache_type);
  o["max_batch_size"] = opt(p.max_batch_size);
  o["max_ubatch_size"] = opt(p.max_ubatch_size);
  o["memory_mapping_mode"] = opt(p.memory_mapping_mode);
  o["auto_learned_good_context_tokens"] = opt(p.auto_learned_good_context_tokens);
  o["auto_next_probe_context_tokens"] = opt(p.auto_next_probe_context_tokens);
  o["auto_last_failed_context_tokens"] = opt(p.auto_last_failed_context_tokens);
  o["auto_static_upper_bound_tokens"] = opt(p.auto_static_upper_bound_tokens);
  o["auto_last_success_at_ms"] = opt(p.auto_last_success_at_ms);
  o["failures"] = p.failures;
  o["last_reason"] = opt(p.last_reason);
  o["updated_at_ms"] = p.updated_at_ms;
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<LlamaLaunchSafetyProfile> parse_safety_profile(std::string_view text) {
  bool repeated = false;
  std::set<std::string> seen;
  json doc = parse_json_watched(text, [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  });
  if (doc.is_discarded() || !doc.is_object() || repeated) return std::nullopt;
  LlamaLaunchSafetyProfile p;
  std::optional<uint32_t> failures;
  std::optional<uint64_t> updated;
  const bool ok = read_opt(doc, "max_context_tokens", p.max_context_tokens) &&
                  read_opt(doc, "kv_cache_type", p.kv_cache_type) &&
                  read_opt(doc, "max_batch_size", p.max_batch_size) &&
                  read_opt(doc, "max_ubatch_size", p.max_ubatch_size) &&
                  read_opt(doc, "memory_mapping_mode", p.memory_mapping_mode) &&
                  read_opt(doc, "auto_learned_good_context_tokens", p.auto_learned_good_context_tokens) &&
                  read_opt(doc, "auto_next_probe_context_tokens", p.auto_next_probe_context_tokens) &&
                  read_opt(doc, "auto_last_failed_context_tokens", p.auto_last_failed_context_tokens) &&
                  read_opt(doc, "auto_static_upper_bound_tokens", p.auto_static_upper_bound_tokens) &&
                  read_opt(doc, "auto_last_success_at_ms", p.auto_last_success_at_ms) &&
                  read_opt(doc, "failures", failures) && read_opt(doc, "last_reason", p.last_reason) &&
                  read_opt(doc, "updated_at_ms", updated);
  if (!ok || !failures || !updated) return std::nullopt;
  p.failures = *failures;
  p.updated_at_ms = *updated;
  return p;
}

std::string sanitize_model_key(std::string_view model) {
  std::string out;
  const std::string cut = text::utf8_prefix_chars(model, 96);
  // Every character that is not in the safe ASCII set becomes one '_', multi-byte ones included.
  for (size_t i = 0; i < cut.size();) {
    const unsigned char c = static_cast<unsigned char>(cut[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (len == 1 && (std::isalnum(c) || c == '-' || c == '.' || c == '_'))
      out += static_cast<char>(c);
    else
      out += '_';
    i += std::min(len, cut.size() - i);
  }
  return out.empty() ? "model" : out;
}

std::string safety_profile_prefix(std::string_view model) {
  return fmt::format("llama_runtime_safety:{}:", sanitize_model_key(model));
}

std::string safety_profile_key(std::string_view model, const std::vector<GpuInfo>& gpus,
                               uint64_t total_mem_mb) {
  std::string hw;
  for (size_t i = 0; i < gpus.size(); ++i) {
    if (i) hw += "|";
    hw += fmt::format("{}:{}gb:sm{}:{}", text::ascii_lower(gpus[i].name), (gpus[i].vram_mb + 512) / 1024,
                      gpus[i].sm_version, gpus[i].supports_flash_attn ? "fa" : "nofa");
  }
  if (gpus.empty()) hw = "cpu";
  // Hashing "the text followed by one 0xff byte" is how a string hashes in the scheme the keys
  // were first written with; keeping it keeps old keys valid.
  hw.push_back(static_cast<char>(0xff));
  const uint64_t gib = std::max<uint64_t>((total_mem_mb + 512) / 1024, 1);
  return fmt::format("{}{:016x}:{}gb", safety_profile_prefix(model), hash::siphash13_zero_key(hw), gib);
}

std::string classify_launch_failure(std::string_view t) {
  struct Class {
    const char* name;
    std::vector<const char*> phrases;
  };
  static const std::vector<Class> kClasses = {
      {"context_overflow",
       {"exceeds context size", "context length exceeded", "exceed context window", "prompt too long",
        "too many tokens", "n_tokens exceeds"}},
      {"thermal_stop", {"thermal hard stop"}},
      {"accelerator_unavailable",
       {"failed to initialize cuda", "no usable gpu", "no cuda-capable device", "cuda initialization error",
        "gpu has fallen off the bus", "unable to determine the device handle", "vk_error", "vulkan error",
        "vulkan: failed", "failed to initialize vulkan", "vulkan initialization failed", "device lost"}},
      {"memory_pressure",
       {"out of memory", "oom", "cudamalloc", "failed to allocate", "cannot allocate memory"}},
      {"memory_lock", {"mlock", "lock memory"}},
      {"storage", {"no space", "disk"}},
  };
  for (const auto& c : kClasses)
    for (const char* p : c.phrases)
      if (text::contains(t, p)) return c.name;
  return "launch_timeout";
}

FailureOutcome plan_launch_failure(const std::optional<LlamaLaunchSafetyProfile>& old,
                                   const FailureInputs& in, uint16_t port) {
  FailureOutcome out;
  const std::string reason_lower = text::ascii_lower(in.reason);
  if ((text::contains(reason_lower, "timeout") || text::contains(reason_lower, "health") ||
       text::contains(reason_lower, "not ready")) &&
      in.process_alive) {
    out.log_line =
        fmt::format("[Sivo] Not counting launch failure on port {}: process alive (slow load), reason={}",
                    port, in.reason);
    return out;
  }
  const std::string cls = classify_launch_failure(text::ascii_lower(in.reason + "\n" + in.log_tail));
  std::string tail = in.log_tail;
  std::replace(tail.begin(), tail.end(), '\0', ' ');
  const std::string tail_trimmed(text::trim(tail));
  out.failure_text = tail_trimmed.empty() ? cls : cls + ": " + tail_trimmed;
  if (!in.uses_accelerator && out.failure_text.starts_with("accelerator_unavailable"))
    out.failure_text = "launch_timeout";
  if (!in.reason.starts_with("spawn_error") &&
      (text::contains(reason_lower, "health_timeout") || text::contains(reason_lower, "generation_timeout") ||
       text::contains(reason_lower, "launch_timeout")) &&
      (out.failure_text.starts_with("launch_timeout") || out.failure_text.starts_with("thermal_stop"))) {
    out.log_line =
        fmt::format("[Sivo] Ignoring non-actionable llama launch timeout on port {}: reason={} classified={}",
                    port, in.reason, out.failure_text);
    return out;
  }
  const bool accel = out.failure_text.starts_with("accelerator_unavailable");
  out.pause_accelerator = accel;
  const uint32_t e = in.context_tokens;
  const uint32_t failures = old ? (old->failures == UINT32_MAX ? UINT32_MAX : old->failures + 1) : 1;
  const uint32_t base = old && old->max_context_tokens ? *old->max_context_tokens : e;
  uint32_t cap = e;
  if (!accel) {
    const uint32_t top = std::max<uint32_t>(base, kMinLaunchWindow);
    uint32_t below = 0;
    for (uint32_t r : kContextRungs)
      if (r < top) below = r;
    cap = below == 0 ? kMinLaunchWindow : below;
    for (uint32_t i = 0; i < std::min<uint32_t>(failures - 1, 4); ++i)
      cap = std::max<uint32_t>(cap / 2, kMinLaunchWindow);
  }
  const uint32_t batch = cap >= 262144 ? 1024 : cap >= 65536 ? 512 : 256;
  std::optional<uint32_t> learned = old ? old->auto_learned_good_context_tokens : std::nullopt;
  if (learned && *learned >= e) learned = std::min(*learned, step_down_rung(e));
  LlamaLaunchSafetyProfile p;
  p.max_context_tokens = cap;
  p.kv_cache_type = "q4_0";
  p.max_batch_size = batch;
  p.max_ubatch_size = batch / 2;
  p.memory_mapping_mode = "mmap";
  p.auto_learned_good_context_tokens = learned;
  p.auto_last_failed_context_tokens =
      accel ? (old ? old->auto_last_failed_context_tokens : std::nullopt) : std::optional<uint32_t>(e);
  p.auto_static_upper_bound_tokens = old && old->auto_static_upper_bound_tokens
                                         ? old->auto_static_upper_bound_tokens
                                         : std::optional<uint32_t>(e);
  p.auto_last_success_at_ms = old ? old->auto_last_success_at_ms : std::nullopt;
  p.failures = failures;
  p.last_reason = out.failure_text;
  p.updated_at_ms = in.now_ms;
  out.profile = p;
  return out;
}

LlamaLaunchSafetyProfile plan_healthy_launch(const std::optional<LlamaLaunchSafetyProfile>& old,
                                             const HealthyInputs& in) {
  const uint32_t d = clamp_window(in.context_tokens);
  const uint32_t c = clamp_window(in.fit_context_tokens);
  const uint32_t good =
      old && old->auto_learned_good_context_tokens && *old->auto_learned_good_context_tokens >= d
          ? *old->auto_learned_good_context_tokens
          : d;
  const bool failed_above =
      old && old->auto_last_failed_context_tokens && good < *old->auto_last_failed_context_tokens;
  const uint32_t stat =
      old && old->auto_static_upper_bound_tokens
          ? std::min<uint32_t>(std::max(*old->auto_static_upper_bound_tokens, c), kMaxLaunchWindow)
          : c;
  const std::optional<uint32_t> next = next_context_rung(good, stat);
  const std::optional<uint32_t> old_cap = old ? old->max_context_tokens : std::nullopt;
  bool grow = false;
  std::optional<uint32_t> cap, probe;
  if (!failed_above && (!old_cap || (*old_cap < stat && good >= *old_cap)) && next && in.mem_available_mb) {
    uint64_t extra = 0;
    if (*next > good) {
      const uint64_t bpt = kv_bytes_per_token(in.kv_q8_pair_bytes, "q8_0", "q8_0");
      extra = (static_cast<uint64_t>(*next - good) * bpt + 1048575) / 1048576;
    }
    const uint64_t headroom = in.total_mem_mb >= 8193 ? 1024 : 512;
    if (*in.mem_available_mb >= extra + headroom) {
      grow = true;
      cap = next;
      probe = next;
    }
  }
  bool keep_compact = failed_above;
  if (!grow) {
    if (next && (!failed_above || *next < *old->auto_last_failed_context_tokens)) probe = next;
    const bool kept_cap = old_cap && (failed_above || (old->failures > 0 && *old_cap < stat));
    if (kept_cap) cap = old_cap;
    if (kept_cap && !failed_above && old->failures > 0 && *old_cap < stat) keep_compact = true;
  }
  LlamaLaunchSafetyProfile p;
  p.max_context_tokens = cap;
  if (keep_compact && old) {
    p.kv_cache_type = old->kv_cache_type;
    p.memory_mapping_mode = old->memory_mapping_mode;
    p.max_batch_size = old->max_batch_size;
    p.max_ubatch_size = old->max_ubatch_size;
  }
  p.auto_learned_good_context_tokens = good;
  p.auto_next_probe_context_tokens = probe;
  p.auto_last_failed_context_tokens = failed_above ? old->auto_last_failed_context_tokens : std::nullopt;
  p.auto_static_upper_bound_tokens = stat;
  p.auto_last_success_at_ms = in.now_ms;
  p.failures = 0;
  p.last_reason = "auto_context_healthy: launch_monitor_generation_probe";
  p.updated_at_ms = in.now_ms;
  return p;
}

ProfileAtLaunch select_profile_at_launch(
    const std::string& runtime_key, const std::optional<std::string>& stored,
    const std::vector<std::pair<std::string, std::string>>& sibling_rows) {
  ProfileAtLaunch out;
  std::optional<LlamaLaunchSafetyProfile> profile = stored ? parse_safety_profile(*stored) : std::nullopt;
  if (!profile) {
    const std::pair<std::string, std::string>* best_row = nullptr;
    std::optional<LlamaLaunchSafetyProfile> best;
    auto rank = [](const LlamaLaunchSafetyProfile& p) {
      return std::make_tuple(p.auto_learned_good_context_tokens.value_or(0),
                             p.auto_last_success_at_ms.value_or(0), p.updated_at_ms);
    };
    for (const auto& row : sibling_rows) {
      if (row.first == runtime_key) continue;
      auto p = parse_safety_profile(row.second);
      if (!p) continue;
      if (!best || rank(*p) >= rank(*best)) best = p, best_row = &row;
    }
    if (best && (best->max_context_tokens || best->auto_learned_good_context_tokens)) {
      out.copy = std::make_pair(best_row->first, best_row->second);
      out.log_lines.push_back(
          fmt::format("[Sivo] Copied compatible llama launch safety profile from {} to runtime key {}",
                      best_row->first, runtime_key));
      profile = best;
    }
  }
  if (profile) {
    const std::string reason = text::ascii_lower(profile->last_reason.value_or(""));
    const bool memory_words = text::contains(reason, "out of memory") || text::contains(reason, "oom") ||
                              text::contains(reason, "cudamalloc") ||
                              text::contains(reason, "failed to allocate") ||
                              text::contains(reason, "cannot allocate memory");
    if (reason.starts_with("accelerator_unavailable") ||
        (profile->max_context_tokens && *profile->max_context_tokens < 262144 &&
         reason.starts_with("launch_timeout") && !memory_words)) {
      out.clear = true;
      out.log_lines.push_back(fmt::format("[Sivo] Cleared llama launch safety profile {}: {}", runtime_key,
                                          "ignoring non-memory launch-timeout context cap"));
      return out;
    }
    if (profile->max_context_tokens)
      out.log_lines.push_back(
          fmt::format("[Sivo] Runtime safety profile active: cap={}K failures={} mapping={}",
                      *profile->max_context_tokens / 1024, profile->failures,
                      profile->memory_mapping_mode.value_or("auto")));
  }
  out.profile = profile;
  return out;
}

}  // namespace sivo::lanes
