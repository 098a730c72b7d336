// The main lane's autostart (adopt a healthy server, choose the model and its GPUs, launch, watch),
// its reload after a model switch, and restart requests (at most one restart thread at a time).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/engine_cache.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/aux_lanes.h"
#include "lanes/gpu_inventory.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_supervisor.h"
#include "lanes/llama_pid.h"
#include "lanes/main_lane_watchdog.h"
#include "lanes/model_files.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int model_preference_rank(const std::string& lower) {
  auto has = [&](const char* w) { return lower.find(w) != std::string::npos; };
  if (has("qwen3.5-9b")) return 0;
  if (has("qwen3.5-14b")) return 1;
  if (has("qwen3.5-4b") || has("gemma")) return 2;
  if (has("qwen3.5-0.8b")) return 3;
  if (has("35b") || has("30b") || has("26b") || has("nemotron") || has("cascade")) return 20;
  return 10;
}

uint64_t size_mib(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : (static_cast<uint64_t>(n) + 1048575) / 1048576;
}

std::string debug_list(const std::vector<uint32_t>& v) {
  return fmt::format("Some([{}])", fmt::join(v, ", "));
}

}  // namespace

std::optional<std::string> LaneSupervisor::pick_default_local_model() {
  struct Kept {
    int rank;
    uint64_t size;
    std::string lower, name;
  };
  std::vector<Kept> kept;
  std::vector<std::string> seen;
  for (const auto& dir : model_search_dirs(folders_)) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      if (p.extension() != ".gguf" || !is_primary_model_file(p)) continue;
      std::error_code sec;
      if (!fs::exists(p, sec)) continue;
      const std::string name = p.filename().string();
      if (text::ascii_lower(name) == "qwen3.5-2b-noq6k.gguf") continue;
      const uint64_t size = std::max(size_mib(p), model_weights_mb(p));
      if (size < 500 || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      const std::string lower = text::ascii_lower(name);
      kept.push_back(Kept{model_preference_rank(lower), size, lower, name});
    }
  }
  if (kept.empty()) return std::nullopt;
  auto best = std::min_element(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return std::tie(a.rank, a.size, a.lower) < std::tie(b.rank, b.size, b.lower);
  });
  return best->name;
}

std::optional<std::string> LaneSupervisor::choose_autostart_model() {
  auto candidate = agent_model_setting(read_setting("agents"), "sivo");
  if (!candidate) candidate = read_setting("active_model");
  if (candidate) {
    const std::string t(text::trim(*candidate));
    if (!t.empty() && resolve_model_path(folders_, t)) return t;
  }
  return pick_default_local_model();
}

namespace {

// The set-up's file `source` as `name` in the models folder: a link costs nothing when the cache
// and the data folder share a drive; else a copy, written beside the target and renamed, so a stop
// half-way never leaves a cut model under its name. A file of the same size there already counts.
bool place_setup_file(const fs::path& source, const fs::path& models_dir, const std::string& name) {
  const fs::path target = models_dir / name;
  std::error_code ec;
  const uintmax_t size = fs::file_size(source, ec);
  if (ec) return false;
  if (std::error_code tec; fs::is_regular_file(target, tec) && fs::file_size(target, tec) == size && !tec)
    return true;
  fs::create_directories(models_dir, ec);
  if (ec) {
    log::err(fmt::format("[Sivo] First start: cannot make the models folder {}: {}", models_dir.string(),
                         ec.message()));
    return false;
  }
  const fs::path partial = target.string() + ".partial";
  fs::remove(partial, ec);
  fs::create_hard_link(source, partial, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
  }
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    log::err(fmt::format("[Sivo] First start: cannot place {} in {}: {}", name, models_dir.string(),
                         ec.message()));
    std::error_code ignored;
    fs::remove(partial, ignored);
    return false;
  }
  return true;
}

bool nonempty_file(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace

std::optional<std::string> LaneSupervisor::install_setup_chat_model(const fs::path& models_dir) {
  const auto cache = engine_cache_of(folders_);
  if (!cache) return std::nullopt;
  const fs::path cache_models = *cache / "models";
  for (const char* candidate : kSetupChatModelPreference)
    if (nonempty_file(cache_models / candidate))
      return place_setup_file(cache_models / candidate, models_dir, candidate)
                 ? std::optional<std::string>(candidate)
                 : std::nullopt;
  return std::nullopt;
}

bool LaneSupervisor::install_setup_vision_model(const fs::path& models_dir) {
  if (find_vision_model(model_search_dirs(folders_))) return false;
  const auto cache = engine_cache_of(folders_);
  if (!cache) return false;
  const fs::path model = *cache / "models" / kSetupVisionModelFile;
  const fs::path projector = *cache / "models" / kSetupVisionProjectorFile;
  if (!nonempty_file(model) || !nonempty_file(projector)) return false;
  // The projector first: the vision lane takes a model only with a projector beside it.
  if (!place_setup_file(projector, models_dir, kSetupVisionProjectorFile) ||
      !place_setup_file(model, models_dir, kSetupVisionModelFile))
    return false;
  log::out(fmt::format("[Sivo] First start: no vision model is installed; using the set-up's {}",
                       kSetupVisionModelFile));
  return true;
}

void LaneSupervisor::adopt_first_chat_model(ChatModelFetch fetch) {
  spawn_background([this, fetch = std::move(fetch)] {
    // The vision lane's model comes first: it is needed whatever the chat model is.
    (void)install_setup_vision_model(app_models_dir(folders_));
    // A chosen model, even one not on disk now (a provider's, a removed file the user will bring
    // back), is the user's word: it is never replaced.
    if (auto chosen = read_setting("active_model"); chosen && !text::trim(*chosen).empty()) return;
    if (choose_autostart_model()) return;
    const fs::path models = app_models_dir(folders_);
    std::optional<std::string> name = install_setup_chat_model(models);
    if (name)
      log::out(fmt::format("[Sivo] First start: no chat model is installed; using the set-up's {}", *name));
    else if (fetch)
      name = fetch(models);
    if (!name) {
      log::out("[Sivo] First start: no chat model could be installed; chat waits for one (Models page)");
      return;
    }
    if (auto saved = write_setting("active_model", *name); !saved) {
      log::err(fmt::format("[Sivo] First start: cannot record {} as the chat model: {}", *name,
                           saved.error().message));
      return;
    }
    const auto outcome = autostart_llama_lane(config_.main_port);
    if (!outcome.ok)
      log::err(
          fmt::format("[Sivo] First start: the chat lane on {} did not start: {}", *name, outcome.error));
    else
      log::out(fmt::format("[Sivo] First start: the chat lane is starting on {}", *name));
  });
}

AutostartOutcome LaneSupervisor::autostart_llama_lane(uint16_t port) {
  // One autostart at a time: a model switch's reload and a turn's restart request that overlap
  // would each launch an engine on the port, and the key kept for the port could end up being
  // that of the engine that lost the port (every request then refused). The second one waits and
  // finds the first one's engine loading or serving.
  std::lock_guard one_at_a_time(autostart_mutex_);
  return autostart_llama_lane_held(port);
}

AutostartOutcome LaneSupervisor::autostart_llama_lane_held(uint16_t port) {
  // Whoever starts the lane (a turn that found it down, a wake, a restart) takes it off the
  // parked list, so the idle pass does not wake it a second time.
  runtime_->parked.unpark_lane_port(port);
  std::error_code ec;
  if (!is_regular_executable(engine_path())) return {};
  if (accelerator_paused()) {
    auto [reason, left] = accelerator_pause_status();
    log::out(fmt::format(
        "[Sivo] llama autostart paused: accelerator unavailable ({}); auto-retry in ~{}s once the GPU "
        "recovers",
        reason, left));
    return {};
  }
  // An engine someone else runs on the port is neither the lane nor replaced: the lane stays down
  // and says why.
  if (auto stranger = stranger_on_lane_port(port)) return {false, std::nullopt, *stranger};
  std::optional<std::string> model = choose_autostart_model();
  if (probe_lane_health(runtime_->api_keys, port)) {
    bool replace = false;
    if (model)
      if (auto have = probe_lane_model(runtime_->api_keys, port);
          have && text::ascii_lower(*have) != text::ascii_lower(*model))
        replace = true;
    if (!replace) {
      if (probe_lane_generation(port, 30s) && !lane_log_shows_accelerator_failure(port)) {
        log::out(
            fmt::format("[Sivo] llama-server on port {} is already healthy — autostart adopted it", port));
        clear_accelerator_pause();
        return {true, fmt::format("existing llama-server on port {}", port), ""};
      }
      log::out(fmt::format(
          "[Sivo] llama-server on port {} answered /health but failed generation probe; replacing it", port));
    }
    if (size_t n = reclaim_lane_port(port); n > 0)
      log::out(fmt::format("[Sivo] stopped {} unusable llama-server process(es) on port {}", n, port));
  } else if (model && lane_still_loading(port, *model)) {
    // Our engine for this model started moments ago and is loading it: another launch would end it
    // and start the load over, and every turn or watchdog tick that found the lane not serving yet
    // would do so again. It is left to finish; the launch monitor and the watchdog judge it.
    log::out(fmt::format("[Sivo] llama-server on port {} is still loading {} — autostart leaves it to finish",
                         port, *model));
    return {true, fmt::format("llama-server on port {} still loading", port), ""};
  }
  if (!model) return {};
  log::out(fmt::format("[Sivo] Autostarting llama-server with model: {}", *model));

  const auto gpu_list = gpus();
  const auto plan = resolve_lane_gpu_indices([this](std::string_view k) { return read_setting(k); },
                                             *config_.env, gpu_list, "main");
  LaneLaunchRequest req;
  req.lane_name = "gpu0";
  req.port = port;
  std::optional<std::string> split;
  if (!plan.empty()) {
    req.gpu_idx = plan.front();
    req.n_gpu_layers = -1;  // every layer: the u32 maximum passed on as a signed number
    req.main_gpu = plan.size() == 1 ? plan.front() : 0;
    split = tensor_split_for(gpu_list, plan);
    req.tensor_split = split;
    req.visible_gpu_indices = plan;
    if (*req.gpu_idx < gpu_list.size()) {
      const GpuInfo& g = gpu_list[*req.gpu_idx];
      req.flash_attn = g.supports_flash_attn;
      const uint64_t usable = usable_memory_after_reserve(g.vram_mb, g.free_vram_mb);
      const auto path = resolve_model_path(folders_, *model);
      const uint64_t weights = path ? std::max(model_weights_mb(*path), size_mib(*path)) : 0;
      if (usable > 0 && usable < weights) {
        std::optional<std::pair<uint64_t, std::string>> best;
        std::vector<std::string> seen;
        for (const auto& dir : model_search_dirs(folders_)) {
          std::error_code dec;
          for (fs::directory_iterator it(dir, dec), end; !dec && it != end; it.increment(dec)) {
            const fs::path p = it->path();
            const std::string name = p.filename().string();
            if (p.extension() != ".gguf" || !is_primary_model_file(p)) continue;
            if (text::ascii_lower(name) == text::ascii_lower(*model) ||
                text::ascii_lower(name) == "qwen3.5-2b-noq6k.gguf")
              continue;
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
            seen.push_back(name);
            const uint64_t sz = std::max(size_mib(p), model_weights_mb(p));
            if (sz >= 500 && sz <= usable && (!best || sz > best->first)) best = std::make_pair(sz, name);
          }
        }
        const std::string s26(26, ' '), s30(30, ' ');
        if (!best) {
          log::out(fmt::format(
              "[Sivo] {} is {}MB of weights but only {}MB of{}VRAM is free, and no smaller local model "
              "was found -- the lane will likely{}fail to load. Free VRAM or install a smaller model.",
              *model, weights, usable, s26, s26));
        } else {
          log::out(fmt::format(
              "[Sivo] {} is {}MB of weights but only {}MB{}of VRAM is free -- it cannot load, and "
              "llama-server would exit before{}serving. Autostarting {} instead.",
              *model, weights, usable, s30, s30, best->second));
          model = best->second;
        }
      }
    }
  }
  log::out(fmt::format("[Sivo] Autostart: {} GPU(s) detected, usable={}, tensor_split={}, flash_attn={}",
                       gpu_list.size(), plan.empty() ? std::string("None") : debug_list(plan),
                       split ? fmt::format("Some(\"{}\")", *split) : std::string("None"), req.flash_attn));
  req.model = *model;
  auto launched = launch_llama_lane(req);
  if (!launched) return {false, std::nullopt, launched.error().message};
  if (!launched->dry_run) {
    spawn_launch_monitor(*model, port, *launched);
    log::out(fmt::format("[Sivo] llama-server spawned on port {} — model loading in background", port));
  }
  return {true, *model, ""};
}

bool LaneSupervisor::lane_still_loading(uint16_t port, const std::string& model) {
  const auto wanted = resolve_model_path(folders_, model);
  // The liveness check reaps (and reports) an engine that has exited and forgets its child.
  if (!wanted || !lane_process_alive(port)) return false;
  // An engine that has produced a token since its launch has loaded: once it stops answering it is
  // going or gone, not loading. A process killed a moment ago has left its port while the kernel
  // may not report its exit yet; waiting on it would leave the lane down until the watchdog's next
  // restart.
  if (const auto record = runtime_->readiness.lookup(port);
      record && record->measurement && !record->launch_started_ms)
    return false;
  const auto now = config_.clock->steady_now();
  std::lock_guard lock(lanes_mutex_);
  // A process that has begun to exit closes its port before the kernel reports its exit: it is
  // going, not loading.
  for (const auto& l : lanes_)
    if (l.port == port && l.child && l.model_path == wanted->string() &&
        now - l.started_at < std::chrono::seconds(l.startup_grace_secs) &&
        !process_is_exiting(static_cast<uint32_t>(l.child->pid())))
      return true;
  return false;
}

void LaneSupervisor::reload_main_lane() {
  spawn_background([this] {
    const uint16_t port = config_.main_port;
    log::out(fmt::format("[Sivo] chat model changed -> reloading main lane on port {}", port));
    // The stop and the new start are one step for any other autostart (a turn's restart request).
    std::lock_guard one_at_a_time(autostart_mutex_);
    // A start that came first (a turn that found the lane down right after the switch) may already
    // be loading the chosen model: stopping it would only start the same load over.
    if (auto model = choose_autostart_model(); model && lane_still_loading(port, *model)) {
      log::out(
          fmt::format("[Sivo] main lane on port {} is already loading {} — no reload needed", port, *model));
      return;
    }
    stop_lane_on_port(port);
    wait_for_lane_port_quiet(port, 30s);
    adopt_or_clear_lane_port(port, std::nullopt);
    wait_for_lane_port_quiet(port, 10s);
    auto outcome = autostart_llama_lane_held(port);
    if (!outcome.ok)
      log::out(fmt::format("[Sivo] main lane reload after model change failed: {}", outcome.error));
    else
      log::out(fmt::format("[Sivo] {}", fmt::format("main lane reload triggered on port {}", port)));
  });
}

void LaneSupervisor::request_llama_restart(uint16_t port, const std::string& reason) {
  note_lane_loading_now();
  if (restart_in_flight_.exchange(true)) {
    log::out(
        fmt::format("[Sivo] llama watchdog: restart already in flight ({}); loop keeps ticking", reason));
    return;
  }
  spawn_background([this, port, reason] {
    auto outcome = autostart_llama_lane(port);
    if (!outcome.ok) {
      log::err(fmt::format("[Sivo] llama watchdog restart failed ({}): {}", reason, outcome.error));
    } else if (outcome.message) {
      log::out(fmt::format("[Sivo] llama watchdog restart requested ({}): {}", reason, *outcome.message));
    } else if (accelerator_paused()) {
      auto [why, left] = accelerator_pause_status();
      log::out(fmt::format(
          "[Sivo] llama watchdog: autostart paused — accelerator unavailable ({}); auto-retry in ~{}s", why,
          left));
    } else {
      log::out(
          "[Sivo] llama watchdog: autostart declined (no preferred model set, or runtime not installed)");
    }
    note_lane_loading_now();
    restart_in_flight_ = false;
  });
}

void LaneSupervisor::start_main_lane_watchdog() {
  if (watchdog_started_.exchange(true)) return;
  spawn_background([this] {
    MainLaneWatchdog watchdog(*this, config_.main_port, *config_.clock, watchdog_readings(),
                              watchdog_windows(*config_.env));
    watchdog.run([this](Clock::Duration d) { return rest(d); });
  });
}

void LaneSupervisor::ensure_chat_lane_running(const std::string& reason) {
  const uint16_t port = config_.main_port;
  if (probe_lane_health(runtime_->api_keys, port)) return;
  log::out(fmt::format("[Sivo] chat turn needs port {} and it is not serving — starting it now ({})", port,
                       reason));
  request_llama_restart(port, reason);
}

}  // namespace sivo::lanes
