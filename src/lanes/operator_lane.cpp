#include "lanes/operator_lane.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/confined_path.h"
#include "core/env_table.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_supervisor.h"
#include "lanes/model_files.h"
#include "lanes/work_admission.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

std::optional<std::string> agent_model_setting(const std::optional<std::string>& agents,
                                               std::string_view id) {
  if (!agents) return std::nullopt;
  auto doc = parse_json_or_discarded(*agents);
  if (!doc.is_array()) return std::nullopt;
  for (const auto& a : doc) {
    if (!a.is_object() || !a.contains("id") || !a["id"].is_string() || a["id"].get<std::string>() != id)
      continue;
    if (!a.contains("model") || !a["model"].is_string()) return std::nullopt;
    const std::string m(text::trim(a["model"].get<std::string>()));
    const std::string lower = text::ascii_lower(m);
    if (m.empty() || lower == "local" || lower == "auto") return std::nullopt;
    return m;
  }
  return std::nullopt;
}

std::pair<GpuIndices, GpuIndices> operator_usable_gpu_indices(const SettingReader& settings, const Env& env,
                                                              const std::vector<GpuInfo>& gpus) {
  GpuIndices configured = configured_lane_gpu_indices(settings, env, gpus, "operator")
                              .value_or(resolve_lane_gpu_indices(settings, env, gpus, "operator"));
  GpuIndices usable = filter_usable_gpu_indices(gpus, configured, reserved_gpu_indices(settings, env), true);
  return {std::move(configured), std::move(usable)};
}

bool operator_lane_dry_run(const Env& env) {
  return env::on(env, "SIVO_LLAMA_LAUNCH_DRY_RUN") || env::on(env, "SIVO_OPERATOR_LANE_DRY_RUN");
}

std::optional<fs::path> confined_model_file(const FolderContext& folders, std::string_view name) {
  auto path = resolve_model_path(folders, name);
  if (!path) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::canonical(*path, ec);
  if (ec || !fs::is_regular_file(real, ec) || text::ascii_lower(real.extension().string()) != ".gguf")
    return std::nullopt;
  for (const auto& dir : model_search_dirs(folders)) {
    std::error_code dec;
    const fs::path root = fs::canonical(dir, dec);
    if (!dec && path_is_inside(root, real)) return real;
  }
  return std::nullopt;
}

std::string debug_gpu_list(const GpuIndices& list) { return fmt::format("[{}]", fmt::join(list, ", ")); }

std::optional<std::string> LaneSupervisor::resolve_operator_model() {
  if (auto agent = agent_model_setting(read_setting("agents"), "operator")) {
    const std::string t(text::trim(*agent));
    const std::string lower = text::ascii_lower(t);
    // A provider model ("provider:model") is served remotely: no local operator lane for it.
    if (lower.find(':') != std::string::npos && !lower.ends_with(".gguf")) return std::nullopt;
    if (!t.empty() && confined_model_file(folders_, t)) return t;
  }
  for (const char* key : {"operator_model", "active_model"}) {
    if (auto v = read_setting(key)) {
      const std::string t(text::trim(*v));
      if (!t.empty() && confined_model_file(folders_, t)) return t;
    }
  }
  return pick_default_local_model();
}

std::optional<std::string> LaneSupervisor::adopt_existing_operator_lane(uint16_t port) {
  if (env::on(*config_.env, "SIVO_OPERATOR_LANE_EXTERNAL")) return std::nullopt;
  {
    std::lock_guard lock(lanes_mutex_);
    for (const auto& l : lanes_)
      if (l.port == port) return std::nullopt;
  }
  if (stranger_on_lane_port(port) || !probe_lane_health(runtime_->api_keys, port)) return std::nullopt;
  auto model = resolve_operator_model();
  if (!model) return std::nullopt;
  auto path = confined_model_file(folders_, *model);
  if (!path) return std::nullopt;
  std::error_code ec;
  const auto bytes = fs::file_size(*path, ec);
  const uint32_t grace = ec ? 90 : static_cast<uint32_t>(std::min<uint64_t>(90 + bytes / 734003200ULL, 600));
  std::lock_guard lock(lanes_mutex_);
  for (const auto& l : lanes_)
    if (l.port == port) return model;
  LaneProcess lp;
  lp.lane_name = "operator";
  lp.model_path = path->string();
  lp.started_at = config_.clock->steady_now();
  lp.startup_grace_secs = grace;
  lp.port = port;
  lanes_.push_back(std::move(lp));
  log::out(
      fmt::format("[Sivo] Adopted existing operator llama-server on port {} for app-owned lifecycle", port));
  return model;
}

bool LaneSupervisor::operator_lane_shares_main(const std::vector<GpuInfo>& gpu_list, const GpuIndices& usable,
                                               const std::string& model) {
  if (env::on(*config_.env, "SIVO_OPERATOR_FORCE_SEPARATE_LANE")) return false;
  const GpuIndices main = resolve_lane_gpu_indices([this](std::string_view k) { return read_setting(k); },
                                                   *config_.env, gpu_list, "main");
  if (main != usable) return false;
  auto main_model = choose_autostart_model();
  return main_model && *main_model == model;
}

bool LaneSupervisor::lane_in_startup_grace(uint16_t port) {
  const auto now = config_.clock->steady_now();
  std::lock_guard lock(lanes_mutex_);
  for (const auto& l : lanes_)
    if (l.port == port && now - l.started_at < std::chrono::seconds(l.startup_grace_secs)) return true;
  return false;
}

OperatorAutostartResult LaneSupervisor::autostart_operator_lane(uint16_t port) {
  using Kind = OperatorAutostartResult::Kind;
  runtime_->parked.unpark_lane_port(port);
  const bool dry = operator_lane_dry_run(*config_.env);
  if (!is_regular_executable(engine_path())) return {};
  const auto gpu_list = gpus();
  auto [configured, usable] = operator_usable_gpu_indices(
      [this](std::string_view k) { return read_setting(k); }, *config_.env, gpu_list);
  if (usable.empty()) {
    log::out(
        fmt::format("[Sivo] Operator autostart skipped: no usable operator GPU indices from configured={}",
                    debug_gpu_list(configured)));
    return {};
  }
  std::optional<std::string> model;
  if (dry) {
    model = resolve_operator_model();
    if (!model) return {};
  } else {
    if (auto stranger = stranger_on_lane_port(port)) return {Kind::failed, *stranger};
    if (probe_lane_health(runtime_->api_keys, port)) {
      adopt_existing_operator_lane(port);
      log::out(fmt::format("[Sivo] operator llama-server on port {} is already healthy — adopted it", port));
      return {Kind::running, fmt::format("existing operator llama-server on port {}", port)};
    }
    model = resolve_operator_model();
    if (!model) return {};
    if (operator_lane_shares_main(gpu_list, usable, *model)) {
      log::out(
          "[Sivo] Operator llama lane matches main model/GPU config; sharing main llama-server instead of "
          "duplicating VRAM");
      return {Kind::running, "shared main llama-server"};
    }
  }
  LaneLaunchRequest req;
  req.lane_name = "operator";
  req.model = *model;
  req.port = port;
  const uint32_t first = usable.front();
  req.gpu_idx = first;
  req.n_gpu_layers = 99;
  req.n_ctx = 0;
  req.flash_attn = first < gpu_list.size() && gpu_list[first].supports_flash_attn;
  if (text::ascii_lower(*model).find("gpt-oss-120b") != std::string::npos && usable.size() >= 2)
    req.flash_attn = true;
  req.tensor_split = tensor_split_for(gpu_list, usable);
  req.visible_gpu_indices = usable;
  req.main_gpu = usable.size() >= 2 ? 0 : first;
  log::out(fmt::format(
      "[Sivo] Operator autostart: usable={}, tensor_split={}, flash_attn={}", debug_gpu_list(usable),
      req.tensor_split ? fmt::format("Some(\"{}\")", *req.tensor_split) : std::string("None"),
      req.flash_attn));
  auto launched = launch_llama_lane(req);
  if (!launched) return {Kind::failed, launched.error().message};
  if (!launched->dry_run) {
    spawn_launch_monitor(*model, port, *launched);
    log::out(
        fmt::format("[Sivo] operator llama-server spawned on port {} — model loading in background", port));
  }
  return {Kind::running, *model};
}

void LaneSupervisor::set_watchdog_readings(WatchdogReadings readings) {
  std::lock_guard lock(readings_mutex_);
  readings_ = std::move(readings);
}

WatchdogReadings LaneSupervisor::watchdog_readings() {
  std::lock_guard lock(readings_mutex_);
  return readings_;
}

void LaneSupervisor::note_lane_loading_now() {
  const WatchdogReadings readings = watchdog_readings();
  if (!readings.note_lane_loading) return;
  const int64_t now_ms = unix_millis(config_.clock->system_now());
  readings.note_lane_loading(now_ms > 0 ? static_cast<uint64_t>(now_ms) : 0);
}

void LaneSupervisor::start_operator_lane() {
  if (env::on(*config_.env, "SIVO_OPERATOR_LANE_EXTERNAL")) return;
  spawn_background([this] {
    auto outcome = autostart_operator_lane(runtime_->ports.operator_lane);
    if (outcome.kind == OperatorAutostartResult::Kind::failed)
      log::err(fmt::format("[Sivo] operator lane autostart failed: {}", outcome.text));
  });
}

void LaneSupervisor::start_operator_lane_watchdog() {
  if (operator_watchdog_started_.exchange(true)) return;
  spawn_background([this] {
    OperatorLaneWatchdog watchdog(*this, runtime_->ports.operator_lane, *config_.clock, watchdog_readings());
    watchdog.run([this](Clock::Duration d) { return rest(d); });
  });
}

OperatorLaneWatchdog::OperatorLaneWatchdog(LaneSupervisor& lanes, uint16_t port, Clock& clock,
                                           WatchdogReadings readings)
    : lanes_(lanes), port_(port), clock_(clock), readings_(std::move(readings)) {
  last_restart_ = clock_.steady_now() - 300s;
}

void OperatorLaneWatchdog::report(const OperatorAutostartResult& result) {
  switch (result.kind) {
    case OperatorAutostartResult::Kind::failed:
      log::err(fmt::format("[Sivo] operator llama watchdog restart failed: {}", result.text));
      break;
    case OperatorAutostartResult::Kind::skipped:
      log::out("[Sivo] operator llama watchdog: no configured operator GPU/model available");
      break;
    case OperatorAutostartResult::Kind::running:
      log::out(fmt::format("[Sivo] operator llama watchdog restart requested: {}", result.text));
      break;
  }
}

void OperatorLaneWatchdog::tick() {
  if (readings_.media_renders_in_progress() != 0) {
    healthy_streak_ = failure_streak_ = 0;
    return;
  }
  const auto gpu_list = lanes_.gpus();
  auto [configured, usable] = operator_usable_gpu_indices(
      [this](std::string_view k) { return lanes_.read_setting(k); }, *lanes_.config().env, gpu_list);
  if (usable.empty()) return;
  const uint16_t main_port = lanes_.runtime().ports.main;
  if (main_port != port_) {
    auto model = lanes_.resolve_operator_model();
    if (model && lanes_.operator_lane_shares_main(gpu_list, usable, *model) &&
        (probe_lane_health(lanes_.runtime().api_keys, main_port) || lanes_.lane_process_alive(main_port))) {
      healthy_streak_ = failure_streak_ = 0;
      return;
    }
  }
  const auto now = clock_.steady_now();
  if (probe_lane_health(lanes_.runtime().api_keys, port_)) {
    if (healthy_streak_ < UINT32_MAX) ++healthy_streak_;
    failure_streak_ = 0;
    if (healthy_streak_ < 10) return;
    healthy_streak_ = 0;
    const bool busy = readings_.lane_is_processing ? readings_.lane_is_processing(port_)
                                                   : lane_is_processing(&lanes_.runtime().api_keys, port_);
    if (busy) {
      log::out(
          fmt::format("[Sivo] operator llama watchdog: port {} has an active llama-server slot — busy, not "
                      "dead; deferring "
                      "generation probe",
                      port_));
    } else if (lanes_.lane_log_shows_accelerator_failure(port_)) {
      log::out(fmt::format(
          "[Sivo] operator llama watchdog: port {} reports accelerator failure; restarting role lane",
          port_));
      log::out(
          fmt::format("[Sivo] operator llama watchdog: port {} answered /health but failed generation; "
                      "restarting role lane",
                      port_));
      lanes_.stop_lane_on_port(port_);
      report(lanes_.autostart_operator_lane(port_));
      last_restart_ = now;
    }
    return;
  }
  if (failure_streak_ < UINT32_MAX) ++failure_streak_;
  if (lanes_.runtime().parked.port_is_parked(port_)) {
    healthy_streak_ = failure_streak_ = 0;
    return;
  }
  const bool running = lanes_.lane_process_alive(port_);
  if (lanes_.lane_in_startup_grace(port_)) {
    if (failure_streak_ > 2)
      log::out(
          fmt::format("[Sivo] operator llama watchdog: port {} failing /health but still inside cold-load "
                      "grace; deferring "
                      "(large model still loading)",
                      port_));
    healthy_streak_ = failure_streak_ = 0;
    return;
  }
  if (failure_streak_ < 3 || running || now - last_restart_ < 120s) {
    healthy_streak_ = 0;
    return;
  }
  log::out(fmt::format(
      "[Sivo] operator llama watchdog: restarting role lane on port {} after {} failed health checks", port_,
      failure_streak_));
  report(lanes_.autostart_operator_lane(port_));
  last_restart_ = now;
  healthy_streak_ = failure_streak_ = 0;
}

void OperatorLaneWatchdog::run(const std::function<bool(Clock::Duration)>& rest) {
  while (rest(kInterval)) tick();
}

}  // namespace sivo::lanes
