// The launch monitor: watches a new lane until it serves a token or is judged failed, and the two
// rules that teach the safety profile from what it saw.
#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "lanes/gguf_metadata.h"
#include "lanes/gpu_inventory.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_readiness.h"
#include "lanes/lane_supervisor.h"
#include "lanes/model_files.h"

namespace sivo::lanes {

using namespace std::chrono_literals;

void LaneSupervisor::run_launch_monitor(std::string model, uint16_t port, uint32_t context_tokens,
                                        uint32_t fit_context_tokens, bool adaptive_context) {
  const auto deadline = config_.clock->steady_now() + 600s;
  const uint64_t generation = launch_generation(port);
  auto replaced = [&] { return stopping_ || launch_generation(port) != generation; };
  bool accelerator_failure = false, generation_failed = false, exited = false;
  for (;;) {
    if (replaced() || config_.clock->steady_now() >= deadline) break;
    note_lane_loading_now();
    if (lane_log_shows_accelerator_failure(port) && !lane_process_alive(port)) {
      accelerator_failure = true;
      break;
    }
    if (probe_lane_health(runtime_->api_keys, port)) {
      if (lane_log_shows_accelerator_failure(port)) {
        accelerator_failure = generation_failed = true;
        break;
      }
      if (probe_lane_generation(port, 30s) && !lane_log_shows_accelerator_failure(port)) {
        clear_accelerator_pause();
        // A profile learned from a failure is kept only now that an engine has started with it.
        if (auto kept = profile_book_.started(port)) {
          if (auto w = write_setting(kept->first, serialize_safety_profile(kept->second)); !w)
            log::err(fmt::format("[Sivo] Failed to save llama launch safety profile: {}", w.error().message));
          else
            log::out(fmt::format("[Sivo] Kept llama launch safety profile {}: an engine started with it",
                                 kept->first));
        }
        if (adaptive_context) record_healthy_launch(model, context_tokens, fit_context_tokens);
        return;
      }
      generation_failed = true;
    }
    // A process that has exited will never answer: waiting out the full deadline would only
    // delay the failure record (and the user's answer) by up to ten minutes.
    if (!lane_process_alive(port)) {
      exited = true;
      break;
    }
    if (!rest(1s)) break;
  }
  if (replaced()) return;
  const bool alive = lane_process_alive(port);
  if (!alive || generation_failed) {
    if (exited && !generation_failed)
      // Without this the record would read "warming" for ever.
      record_lane_loss(port, "the lane's process exited before it produced a token", now_ms(),
                       runtime_->readiness);
    if (accelerator_failure) stop_lane_on_port(port);
    const std::string reason = accelerator_failure ? "accelerator_unavailable"
                               : generation_failed ? "autostart_generation_timeout"
                                                   : "autostart_health_timeout";
    record_launch_failure(model, context_tokens, reason, port);
    return;
  }
  log::out(
      fmt::format("[Sivo] llama launch monitor: port {} still loading after deadline; not downgrading "
                  "context while process is "
                  "alive",
                  port));
}

std::optional<LlamaLaunchSafetyProfile> LaneSupervisor::record_launch_failure(const std::string& model,
                                                                              uint32_t context_tokens,
                                                                              const std::string& reason,
                                                                              uint16_t port) {
  const auto gpu_list = gpus();
  const uint64_t total = read_mem_total_mb();
  const std::string key = safety_profile_key(model, gpu_list, total);
  const auto old = load_profile(key);
  FailureInputs in;
  in.reason = reason;
  const std::string lower = text::ascii_lower(reason);
  const bool slow_words = lower.find("timeout") != std::string::npos ||
                          lower.find("health") != std::string::npos ||
                          lower.find("not ready") != std::string::npos;
  in.process_alive = slow_words && lane_process_alive(port);
  in.log_tail = read_lane_log_tail(port);
  in.context_tokens = context_tokens;
  in.uses_accelerator = lane_uses_accelerator(port);
  in.now_ms = now_ms();
  // A launch that ran with a profile and failed falls back; a slow load is no failure of it.
  if (!in.process_alive) {
    const ProfileFailureStep step = profile_book_.failed(port);
    if (step.fell_back) {
      log::out(step.log_line);
      if (step.clear_stored) {
        if (auto w = write_setting(key, ""); !w)
          log::err(fmt::format("[Sivo] Failed to clear llama launch safety profile {}: {}", key,
                               w.error().message));
        return std::nullopt;
      }
      return old;
    }
  }
  FailureOutcome out = plan_launch_failure(old, in, port);
  if (!out.profile) {
    log::out(out.log_line);
    return old;
  }
  if (out.pause_accelerator) {
    std::lock_guard lock(pause_mutex_);
    pause_.paused_at = config_.clock->steady_now();
    pause_.failures = pause_.failures == UINT32_MAX ? UINT32_MAX : pause_.failures + 1;
    pause_.reason = out.failure_text;
    pause_.port = port;
  }
  // Stored only once an engine has started with it (see the launch monitor).
  profile_book_.propose(key, *out.profile);
  log::out(fmt::format(
      "[Sivo] Learned llama launch safety profile {} for the next launch: cap={}K kv=q4_0 batch={} reason={}",
      key, out.profile->max_context_tokens.value_or(0) / 1024, out.profile->max_batch_size.value_or(0),
      reason));
  return out.profile;
}

void LaneSupervisor::record_healthy_launch(const std::string& model, uint32_t context_tokens,
                                           uint32_t fit_context_tokens) {
  const auto gpu_list = gpus();
  const uint64_t total = read_mem_total_mb();
  const auto path = resolve_model_path(folders_, model);
  const std::string key = safety_profile_key(model, gpu_list, total);
  const auto old = load_profile(key);
  HealthyInputs in;
  in.context_tokens = context_tokens;
  in.fit_context_tokens = fit_context_tokens;
  in.mem_available_mb = read_mem_available_mb();
  in.total_mem_mb = total;
  in.kv_q8_pair_bytes = path ? estimate_kv_bytes_per_token(*path, model, 0) : kv_bytes_bucket(model, 0);
  in.now_ms = now_ms();
  const LlamaLaunchSafetyProfile p = plan_healthy_launch(old, in);
  if (auto w = write_setting(key, serialize_safety_profile(p)); !w) {
    log::err(fmt::format("[Sivo] Failed to save llama healthy context profile: {}", w.error().message));
    return;
  }
  auto k = [](const std::optional<uint32_t>& v) {
    return v ? fmt::format("{}K", *v / 1024) : std::string("none");
  };
  log::out(fmt::format(
      "[Sivo] Learned llama context profile {}: good={}K next_probe={} cap={} static_upper={}K", key,
      p.auto_learned_good_context_tokens.value_or(0) / 1024, k(p.auto_next_probe_context_tokens),
      k(p.max_context_tokens), p.auto_static_upper_bound_tokens.value_or(0) / 1024));
}

}  // namespace sivo::lanes
