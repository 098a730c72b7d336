#include "lanes/main_lane_watchdog.h"

#include <fmt/format.h>

#include <charconv>

#include "core/log.h"
#include "core/text.h"
#include "lanes/context_rungs.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_supervisor.h"
#include "lanes/work_admission.h"

namespace sivo::lanes {

using namespace std::chrono_literals;

bool demand_recent(uint64_t operator_calls_in_progress, bool chat_turns_in_flight,
                   uint64_t last_model_request_ms, uint64_t now_ms, uint64_t window_ms) {
  if (operator_calls_in_progress != 0 || chat_turns_in_flight) return true;
  if (last_model_request_ms == 0) return false;
  const uint64_t ago = now_ms > last_model_request_ms ? now_ms - last_model_request_ms : 0;
  return ago < window_ms;
}

uint32_t failed_generation_context_window(std::optional<uint32_t> slot_window, const LaunchSettings& settings) {
  if (slot_window) return *slot_window;
  if (const std::optional<uint32_t> chosen = lane_context_window_override(settings, "gpu0")) return *chosen;
  if (settings.yarn_context_tokens) {
    const std::string_view given = text::trim(*settings.yarn_context_tokens);
    uint64_t tokens = 0;
    const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), tokens);
    if (error == std::errc() && end == given.data() + given.size() && tokens >= 1) return clamp_window(tokens);
  }
  return 262144;
}

MainLaneWatchdog::MainLaneWatchdog(LaneSupervisor& lanes, uint16_t port, Clock& clock,
                                   WatchdogReadings readings, WatchdogWindows windows)
    : lanes_(lanes),
      port_(port),
      clock_(clock),
      readings_(std::move(readings)),
      windows_(windows),
      interval_(windows.idle_tick) {
  last_restart_ = clock_.steady_now();
  last_log_ = last_restart_ - 300s;
}

bool MainLaneWatchdog::throttle(std::chrono::seconds every) {
  if (clock_.steady_now() - last_log_ < every) return false;
  last_log_ = clock_.steady_now();
  return true;
}

bool MainLaneWatchdog::slot_busy() {
  if (readings_.lane_is_processing) return readings_.lane_is_processing(port_);
  return lane_is_processing(&lanes_.runtime().api_keys, port_);
}

std::chrono::seconds MainLaneWatchdog::tick() {
  if (readings_.note_watchdog_tick) {
    const int64_t now_ms = unix_millis(clock_.system_now());
    readings_.note_watchdog_tick(now_ms > 0 ? static_cast<uint64_t>(now_ms) : 0);
  }
  const uint64_t in_flight = readings_.local_generations_in_flight();
  const bool first = probe_lane_health(lanes_.runtime().api_keys, port_);
  if (in_flight != 0)
    interval_ = first ? windows_.busy_tick : windows_.down_tick;
  else
    interval_ = !first                           ? windows_.down_tick
                : readings_.chat_demand_recent() ? windows_.busy_tick
                                                 : windows_.idle_tick;
  lanes_.lane_process_alive(port_);
  lanes_.vram_idle_pass(port_, readings_);
  const bool healthy = probe_lane_health(lanes_.runtime().api_keys, port_);
  const auto now = clock_.steady_now();
  if (healthy) {
    if (healthy_streak_ < UINT32_MAX) ++healthy_streak_;
    if (healthy_streak_ < 10) {
      failed_checks_ = restart_count_ = failure_streak_ = 0;
      return interval_;
    }
    bool accelerator = false;
    if (slot_busy()) {
      if (throttle(60s))
        log::out(
            fmt::format("[Sivo] llama watchdog: port {} has an active llama-server slot — busy, not dead; "
                        "deferring generation probe",
                        port_));
    } else if (lanes_.lane_log_shows_accelerator_failure(port_)) {
      accelerator = true;
      log::out(fmt::format("[Sivo] llama watchdog: port {} reports accelerator failure; restarting runtime",
                           port_));
      if (lanes_.lane_log_shows_accelerator_failure(port_) || readings_.local_generations_in_flight() == 0) {
        log::out(fmt::format(
            "[Sivo] llama watchdog: port {} answered /health but failed generation; restarting runtime",
            port_));
        const uint32_t ctx = failed_generation_context_window(probe_llama_slots(lanes_.runtime().api_keys, port_),
                                                              lanes_.read_launch_settings());
        if (auto model = lanes_.stop_lane_on_port(port_))
          lanes_.record_launch_failure(*model, ctx, "runtime_generation_timeout", port_);
        lanes_.request_llama_restart(port_, "generation_timeout");
        ++restart_count_;
        last_restart_ = last_log_ = now;
      } else if (throttle(60s)) {
        log::out(
            fmt::format("[Sivo] llama watchdog: port {} probe failed but {} generation(s) in flight — busy, "
                        "not dead; deferring "
                        "restart",
                        port_, readings_.local_generations_in_flight()));
      }
    }
    healthy_streak_ = failure_streak_ = failed_checks_ = 0;
    if (!accelerator) restart_count_ = 0;
    return interval_;
  }
  healthy_streak_ = 0;
  if (failure_streak_ < UINT32_MAX) ++failure_streak_;
  failed_checks_ = failure_streak_;
  if (lanes_.runtime().parked.port_is_parked(port_)) {
    failed_checks_ = restart_count_ = failure_streak_ = 0;
    if (throttle(300s))
      log::out(
          fmt::format("[Sivo] llama watchdog: port {} is parked by VRAM idle unload; not restarting", port_));
    return interval_;
  }
  const bool running = lanes_.lane_process_alive(port_);
  auto cooldown = running ? 240s : windows_.restart_cooldown;
  const bool thermal = lanes_.thermal_stop_within(port_, 600s);
  if (thermal) cooldown = 20s;
  const bool demand = readings_.chat_demand_recent();
  if (readings_.local_generations_in_flight() == 0 && !thermal && !demand && failure_streak_ < 3)
    return interval_;
  if (now - last_restart_ < cooldown) {
    if (throttle(120s))
      log::out(
          fmt::format("[Sivo] llama watchdog: port {} unhealthy but waiting (lane_running={}, cooldown={}s)",
                      port_, running, cooldown.count()));
    return interval_;
  }
  if (thermal) {
    log::out(fmt::format(
        "[Sivo] llama watchdog: port {} stopped at its thermal hard stop - bringing the lane back once "
        "the GPU is cool (normal, not a failure)",
        port_));
    lanes_.request_llama_restart(port_, "thermal_stop_cooled");
    failed_checks_ = failure_streak_ = 0;
    last_restart_ = last_log_ = now;
    return interval_;
  }
  if (restart_count_ > 2 && now - last_restart_ <= 899s) {
    if (throttle(120s))
      log::out(fmt::format(
          "[Sivo] llama watchdog: port {} still unhealthy after repeated restarts; backing off", port_));
    return interval_;
  }
  log::out(fmt::format(
      "[Sivo] llama watchdog: restarting local model runtime on port {} after {} failed health checks", port_,
      failed_checks_));
  lanes_.request_llama_restart(port_, "health_check_failed");
  if (restart_count_ < UINT32_MAX) ++restart_count_;
  failed_checks_ = failure_streak_ = 0;
  last_restart_ = last_log_ = now;
  return interval_;
}

void MainLaneWatchdog::run(const std::function<bool(Clock::Duration)>& rest) {
  while (rest(interval_)) tick();
}

}  // namespace sivo::lanes
