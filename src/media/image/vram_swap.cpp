#include "media/image/vram_swap.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/aux_lanes.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_supervisor.h"
#include "lanes/operator_lane.h"
#include "lanes/work_admission.h"
#include "media/image/media_gpu_selection.h"
#include "media/image/media_models.h"
#include "media/image/media_runtime_control.h"
#include "media/image/media_state.h"
#include "media/image/native_txt2img.h"
#include "media/jobs/render_lock.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

uint64_t ms_since(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

// One swap's report, its start and the node it tells.
struct Recorder {
  server::AppState& state;
  VramSwapReport& report;
  Clock::time_point start;
  void phase(std::string name, std::string message) {
    const uint64_t elapsed = ms_since(start);
    log::out(fmt::format("[Sivo] VRAM swap {}: {}", name, message));
    (void)state.app_events.send(json{{"type", "vram-swap-status"},
                                     {"phase", name},
                                     {"message", message},
                                     {"media_kind", report.media_kind},
                                     {"operator_port", report.operator_port},
                                     {"elapsed_ms", elapsed}});
    report.phases.push_back({std::move(name), std::move(message), elapsed});
  }
  void fail(std::string action, std::string error, std::string phase_name = "failed") {
    report.action = std::move(action);
    report.error = error;
    phase(std::move(phase_name), std::move(error));
  }
  void finish() { report.total_ms = ms_since(start); }
};

// The restored lane answers, no slot is busy, and a one-token generation passes.
boost::asio::awaitable<bool> wait_for_lane_idle(server::AppState& state, lanes::LaneSupervisor& lanes,
                                                uint16_t port, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (Clock::now() >= until) co_return false;
    const bool idle = co_await server::run_blocking_work(state, [&] {
      const auto& keys = lanes.runtime().api_keys;
      if (!lanes::probe_lane_health(keys, port) || lanes::lane_is_processing(&keys, port)) return false;
      return lanes.probe_lane_generation(port, std::chrono::seconds(60)) &&
             !lanes.lane_log_shows_accelerator_failure(port);
    });
    if (idle) co_return true;
    co_await pause(std::chrono::milliseconds(1000));
  }
}

boost::asio::awaitable<Result<json>> run_render(Recorder& rec, const RenderStep& render,
                                                const char* failed_phase) {
  Result<json> outcome = co_await render();
  if (!outcome) {
    if (!rec.report.error) rec.report.error = outcome.error().message;
    rec.phase(failed_phase, outcome.error().message);
  }
  co_return outcome;
}

}  // namespace

nlohmann::ordered_json serialize_vram_swap_report(const VramSwapReport& r) {
  nlohmann::ordered_json phases = nlohmann::ordered_json::array();
  for (const VramSwapPhase& p : r.phases)
    phases.push_back({{"phase", p.phase}, {"message", p.message}, {"elapsed_ms", p.elapsed_ms}});
  nlohmann::ordered_json out;
  out["media_kind"] = r.media_kind;
  out["action"] = r.action;
  out["fit_decision"] = r.fit_decision;
  out["operator_port"] = r.operator_port;
  out["operator_was_running"] = r.operator_was_running;
  out["operator_evicted"] = r.operator_evicted;
  out["operator_restored"] = r.operator_restored;
  out["media_was_running"] = r.media_was_running;
  out["media_started"] = r.media_started;
  out["media_unloaded"] = r.media_unloaded;
  out["total_ms"] = r.total_ms;
  out["phases"] = std::move(phases);
  out["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  return out;
}

VramSwapFit decide_vram_swap_fit(const std::vector<lanes::GpuInfo>& gpus, std::string_view model_name,
                                 bool operator_resident, bool media_resident,
                                 const std::optional<std::string>& media_devices) {
  if (media_resident) return {true, "media runtime already resident"};
  if (!operator_resident) return {true, "operator lane is not resident"};
  if (gpus.empty()) return {true, "no CUDA GPUs detected; no VRAM swap needed"};
  const uint64_t need = media_vram_need_mb(model_name) + 1024;
  // Only the cards the runtime will be given count; without a list, every card.
  std::vector<uint32_t> candidates = media_devices ? parse_gpu_index_list(*media_devices) : std::vector<uint32_t>{};
  if (candidates.empty())
    for (uint32_t i = 0; i < gpus.size(); ++i) candidates.push_back(i);
  uint64_t best = 0;
  for (uint32_t i : candidates)
    if (i < gpus.size()) best = std::max(best, gpus[i].free_vram_mb != 0 ? gpus[i].free_vram_mb : gpus[i].vram_mb);
  if (best >= need)
    return {true,
            fmt::format("operator and media fit together: best candidate GPU has {}MB free for {}MB need",
                        best, need)};
  return {false, fmt::format(
                     "operator and media do not fit together: best candidate GPU has {}MB free for {}MB need",
                     best, need)};
}

bool operator_lane_is_external(const Env& env) {
  const std::string v = text::ascii_lower(env::trimmed(env, "SIVO_OPERATOR_LANE_EXTERNAL").value_or(""));
  return v == "1" || v == "true";
}

namespace {

// One swap in named stages over the state they share: the turn (render lock, then swap mutex),
// the worker run by someone else, the model choice, the fit, the eviction, the runtime's load,
// the render and the tail (the runtime's unload and the operator lane's restore).
struct SwapRun {
  server::AppState& state;
  SwapRequest& request;
  VramSwapReport& report;
  Recorder& rec;
  std::shared_ptr<lanes::LaneSupervisor> lanes;
  MediaState& media;
  LayeredEnv env;
  bool completed = false;  // the render ran and its tail with it

  boost::asio::awaitable<void> unload_media_runtime(std::chrono::seconds limit, size_t& killed) {
    killed = co_await server::run_blocking_work(state, [&] {
      media.runtime.stop_child();
      return media.runtime.kill_port_processes();
    });
    report.media_unloaded = co_await wait_for_media_port_free(state, media, limit);
  }

  boost::asio::awaitable<lanes::OperatorAutostartResult> restart_operator() {
    co_return co_await server::run_blocking_work(
        state, [&] { return lanes->autostart_operator_lane(request.operator_port); });
  }

  // The vision lane's engine holds host memory that an expert video model needs: when it answers,
  // the engines this node started there are ended and the port must go quiet (it starts again
  // lazily for the next review). False, with the refusal recorded, when it stays.
  boost::asio::awaitable<bool> release_vision_reviewer(std::string releasing, std::string released,
                                                       std::string_view not_released, std::string blocked) {
    const uint16_t port = lanes::vision_lane_port(env);
    const bool answers = co_await server::run_blocking_work(
        state, [&] { return lanes::probe_lane_health(lanes->runtime().api_keys, port); });
    if (!answers) co_return true;
    rec.phase("vision_reviewer_unloading", std::move(releasing));
    const auto [killed, quiet] = co_await server::run_blocking_work(state, [&] {
      // The engine this node holds there, then any engine of ours left on the port.
      const size_t held = lanes->stop_lane_on_port(port).has_value() ? 1 : 0;
      const size_t ended = held + lanes->reclaim_lane_port(port);
      return std::pair{ended, lanes->wait_for_lane_port_quiet(port, std::chrono::seconds(15))};
    });
    if (quiet) {
      rec.phase("vision_reviewer_unloaded", std::move(released));
      co_return true;
    }
    rec.fail(std::move(blocked), fmt::format("{}; kill_count={}", not_released, killed),
             "vision_reviewer_unload_failed");
    co_return false;
  }

  // A dedicated worker brings its own runtime: the native one is unloaded first when it runs.
  boost::asio::awaitable<Result<json>> run_external(const RenderStep& render) {
    report.media_was_running = co_await server::run_blocking_work(state, [&] { return media.runtime.is_up(); });
    report.fit_decision = "dedicated external media worker selected";
    if (report.media_was_running) {
      rec.phase("native_media_unloading", "unloading native sd-server before dedicated expert generation");
      size_t killed = 0;
      co_await unload_media_runtime(std::chrono::seconds(30), killed);
      if (!report.media_unloaded) {
        rec.fail(
            "external_media_blocked",
            fmt::format("native media runtime did not release before expert generation; orphan_kill_count={}",
                        killed),
            "native_media_unload_failed");
        co_return std::unexpected(Error{*report.error});
      }
    }
    // (Named first: g++ 12 destroys a temporary of a co_await expression twice.)
    boost::asio::awaitable<bool> releasing = release_vision_reviewer(
        "releasing the multimodal reviewer host-memory budget for the video expert",
        "multimodal reviewer released; it will restart lazily for post-generation review",
        "vision reviewer did not release host memory before expert generation", "external_media_blocked");
    if (!co_await std::move(releasing)) co_return std::unexpected(Error{*report.error});
    report.action = report.media_was_running ? "unload_native_run_external" : "run_external";
    rec.phase("external_media_generating", "running dedicated expert media worker");
    co_return co_await run_render(rec, render, "external_media_generation_failed");
  }

  struct Residency {
    bool operator_running = false, media_running = false, serves = false;
  };

  // Who is resident now, and whether the operator lane and the model fit together.
  boost::asio::awaitable<Residency> decide_fit(const fs::path& model, const std::vector<lanes::GpuInfo>& gpus,
                                               const std::optional<std::string>& devices) {
    const std::string file_name = model.filename().string();
    const uint16_t port = request.operator_port;
    const Residency now = co_await server::run_blocking_work(state, [&] {
      (void)lanes->adopt_existing_operator_lane(port);
      const bool op =
          lanes->lane_process_alive(port) || lanes::probe_lane_health(lanes->runtime().api_keys, port);
      const bool up = media.runtime.is_up();
      return Residency{op, up, up && media.runtime.serves_model(model)};
    });
    VramSwapFit fit = decide_vram_swap_fit(gpus, file_name, now.operator_running, now.serves, devices);
    if (is_wan_i2v_lownoise_model(file_name)) {
      if (now.operator_running)
        fit = {false,
               "Wan 2.2 dual-expert video requires exclusive host-memory headroom; evicting the operator "
               "despite "
               "sufficient "
               "VRAM"};
      boost::asio::awaitable<bool> releasing = release_vision_reviewer(
          "releasing the multimodal reviewer host-memory budget for Wan 2.2",
          "multimodal reviewer released; it restarts lazily for review",
          "vision reviewer did not release host memory before Wan 2.2 generation", "host_memory_blocked");
      if (!co_await std::move(releasing)) co_return now;
    }
    report.operator_was_running = now.operator_running;
    report.media_was_running = now.media_running;
    report.fit_decision = fit.reason;
    rec.phase("fit_decision", fit.reason);
    if (now.media_running && !now.serves)
      rec.phase("media_model_switch", "switching native media runtime to " + file_name);
    if (!fit.fits && now.operator_running) co_await evict_operator();
    co_return now;
  }

  // The operator lane is stopped, unless someone else runs it (then the report says blocked).
  boost::asio::awaitable<void> evict_operator() {
    if (operator_lane_is_external(env)) {
      rec.fail(
          "blocked_external_operator",
          "operator lane is externally managed; disable SIVO_OPERATOR_LANE_EXTERNAL for app-owned VRAM swap");
      co_return;
    }
    rec.phase("operator_evicting", "unloading operator lane to free VRAM for media generation");
    const uint16_t port = request.operator_port;
    const bool quiet = co_await server::run_blocking_work(state, [&] {
      (void)lanes->stop_lane_on_port(port);
      return lanes->wait_for_lane_port_quiet(port, std::chrono::seconds(30));
    });
    report.operator_evicted = true;
    rec.phase("operator_evicted", quiet ? "operator lane stopped"
                                        : "operator lane stop timeout elapsed; continuing after kill request");
  }

  // The runtime started with the model and answering; on a failure the evicted lane comes back.
  boost::asio::awaitable<bool> load_media(const fs::path& model, const ModelDirs& dirs,
                                          const std::vector<lanes::GpuInfo>& gpus,
                                          const std::optional<std::string>& devices) {
    rec.phase("media_loading", "loading media runtime with " + model.filename().string());
    auto launched = co_await server::run_blocking_work(
        state, [&] { return media.runtime.launch(model, dirs, gpus, env, devices); });
    if (!launched) {
      rec.fail(report.operator_evicted ? "swap_failed_media_load" : "media_load_failed",
               launched.error().message);
      if (report.operator_evicted) (void)co_await restart_operator();
      co_return false;
    }
    report.media_started = true;
    const std::chrono::seconds ready_wait(env::clamped_int(env, "SIVO_MEDIA_RUNTIME_READY_SECS", 240, 1, 3600));
    const bool ready = co_await wait_for_media_runtime_ready(state, media, ready_wait);
    if (!ready) {
      rec.fail("media_health_timeout", "media runtime did not become healthy after launch");
      co_await server::run_blocking_work(state, [&] { media.runtime.stop_child(); });
      if (report.operator_evicted) (void)co_await restart_operator();
      co_return false;
    }
    rec.phase("media_loaded", "media runtime is ready");
    co_return true;
  }

  // Whether the operator lane comes back after the render, and the swap's action.
  bool plan_restore() {
    if (report.operator_evicted) {
      report.action = "swap";
      return true;
    }
    if (request.restore_operator_after_media && report.media_started) {
      const bool restore = !operator_lane_is_external(env);
      report.action = restore ? "load_media_restore_operator" : "load_media_keep_operator";
      return restore;
    }
    report.action = report.media_started ? "load_media_keep_operator" : "keep_resident";
    return false;
  }

  // The tail: a runtime loaded for the render is unloaded, then the lane is restarted and proven.
  boost::asio::awaitable<void> restore_operator() {
    if (report.media_started) {
      rec.phase("media_unloading", "unloading temporary media runtime before restoring operator");
      size_t killed = 0;
      co_await unload_media_runtime(std::chrono::seconds(20), killed);
      if (report.media_unloaded) {
        rec.phase("media_unloaded",
                  killed == 0 ? std::string("temporary media runtime fully released")
                              : fmt::format("temporary media runtime fully released after killing {} "
                                            "orphan process(es)",
                                            killed));
      } else {
        const std::string error = fmt::format(
            "temporary media runtime did not fully release within timeout; orphan_kill_count={}", killed);
        report.error = error;
        rec.phase("media_unload_incomplete", error);
      }
    }
    rec.phase("operator_reloading", report.operator_evicted
                                        ? "restoring operator lane at learned-good launch profile"
                                        : "restoring app-managed operator lane after temporary media generation");
    const lanes::OperatorAutostartResult started = co_await restart_operator();
    if (started.kind != lanes::OperatorAutostartResult::Kind::running) {
      const std::string error = started.text.empty() ? "operator lane did not start" : started.text;
      report.error = error;
      rec.phase("restore_failed", error);
    } else if (co_await wait_for_lane_idle(state, *lanes, request.operator_port, std::chrono::seconds(600))) {
      report.operator_restored = true;
      rec.phase("operator_restored", "operator lane is healthy and passed generation probe");
    } else {
      const std::string error = "operator lane restore timed out before readiness probe passed";
      report.error = error;
      rec.phase("restore_failed", error);
    }
  }

  // The native road: model, fit, eviction, load, render, tail.
  boost::asio::awaitable<Result<json>> run_native(const RenderStep& render) {
    const ModelDirs dirs = media_model_dirs(state);
    const std::vector<lanes::GpuInfo> gpus = co_await server::run_blocking_work(state, [&] { return lanes->gpus(); });
    const std::optional<std::string> requested =
        request.model_request.empty() ? std::nullopt : std::optional<std::string>(request.model_request);
    const auto model = choose_media_model_file(dirs, requested, request.preferred_model, gpus);
    if (!model) {
      report.action = "no_media_model";
      report.fit_decision = "no bundled media model found";
      rec.phase("media_model_missing",
                "no media model was available; running generator path for its normal error handling");
      co_return co_await render();
    }
    if (model->filename().empty()) {
      report.action = "bad_media_model";
      report.fit_decision = "selected media model path has no filename";
      report.error = report.fit_decision;
      co_return std::unexpected(Error{*report.error});
    }
    const std::optional<std::string> devices = co_await server::run_blocking_work(state, [&] {
      return media_runtime_devices_for(state, request.account_id, model->filename().string(), gpus);
    });
    const Residency now = co_await decide_fit(*model, gpus, devices);
    if (report.error) co_return std::unexpected(Error{*report.error});
    if (!now.serves) {
      const bool loaded = co_await load_media(*model, dirs, gpus, devices);
      if (!loaded) co_return std::unexpected(Error{*report.error});
    }
    const bool restore = plan_restore();
    rec.phase("media_generating", "running media generation");
    Result<json> outcome = co_await run_render(rec, render, "media_generation_failed");
    if (restore) co_await restore_operator();
    completed = true;
    co_return outcome;
  }
};

}  // namespace

boost::asio::awaitable<SwapOutcome> run_with_vram_swap(server::AppState& state, SwapRequest request,
                                                       RenderStep render) {
  VramSwapReport report;
  report.media_kind = request.media_kind;
  report.operator_port = request.operator_port;
  Recorder rec{state, report, Clock::now()};
  // A render under a lease the caller holds: refused when the lease holds nothing; otherwise this
  // window counts as an active render (the holder's lease itself does not).
  std::optional<RenderLease> counted;
  if (request.held) {
    if (!request.held->held()) {
      report.error = "the render lock this render was handed is not held";
      rec.finish();
      co_return SwapOutcome{std::unexpected(Error{*report.error}), std::move(report)};
    }
    counted.emplace(-1, media_state(state).renders);
  }
  const std::shared_ptr<lanes::LaneSupervisor> lanes = media_lanes(state);
  if (!lanes || !state.http_client) {
    report.action = "unmanaged";
    report.fit_decision = "app state unavailable; running without VRAM swap";
    rec.phase("unmanaged", report.fit_decision);
    Result<json> outcome = co_await render();
    rec.finish();
    co_return SwapOutcome{std::move(outcome), std::move(report)};
  }
  MediaState& media = media_state(state);
  SwapRun run{state, request, report, rec, lanes, media, media_env(state)};
  // One order everywhere: the render lock across processes, then this node's swap mutex.
  // (Named first: g++ 12 destroys a temporary of a co_await expression twice.)
  // A render never goes on without the lock: a lock file that cannot be taken fails it, saying why.
  Result<std::optional<RenderLease>> lease;
  if (!request.held) {
    RenderLockWait wait;
    wait.cancel = request.cancel;
    lease = co_await acquire_media_render_lock(run.env, media.renders, std::move(wait));
    if (!lease || !*lease) {
      report.error = lease ? "the request ended while it waited for the render lock" : lease.error().message;
      rec.finish();
      co_return SwapOutcome{std::unexpected(Error{*report.error}), std::move(report)};
    }
  }
  AsyncMutex::Lease slot = co_await media.swap_mutex.lock();
  rec.phase("checking_fit", "checking operator and media VRAM residency");
  Result<json> outcome = std::unexpected(Error{"the swap did not run"});
  if (request.model_request == kExternalMediaRuntime)
    outcome = co_await run.run_external(render);
  else
    outcome = co_await run.run_native(render);
  rec.finish();
  if (run.completed) rec.phase("complete", fmt::format("VRAM media slot complete in {}ms", report.total_ms));
  co_return SwapOutcome{std::move(outcome), std::move(report)};
}

}  // namespace sivo::media
