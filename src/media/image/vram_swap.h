// The VRAM swap around one native render: renders take turns (the render lock across processes,
// then the node's swap mutex, always in that order; a caller that holds the lock already passes
// its lease); the operator lane is evicted when it and the
// media runtime do not fit together on the GPU, the runtime is loaded with the chosen model, the
// render runs, and afterwards a runtime loaded only for it is unloaded and the operator lane
// restored and proven by a generation probe. Every step is a phase of the report, logged and sent
// to the page as "vram-swap-status". The tail (unload and restore) runs whatever became of the
// render, also when its client went away.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "lanes/gpu_selection.h"
#include "media/jobs/render_lock.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

inline constexpr std::string_view kExternalMediaRuntime = "__sivora_external_media_runtime__";

struct VramSwapPhase {
  std::string phase;
  std::string message;
  uint64_t elapsed_ms = 0;
};

struct VramSwapReport {
  std::string media_kind;
  std::string action = "none";
  std::string fit_decision = "not_checked";
  uint16_t operator_port = 0;
  bool operator_was_running = false;
  bool operator_evicted = false;
  bool operator_restored = false;
  bool media_was_running = false;
  bool media_started = false;
  bool media_unloaded = false;
  uint64_t total_ms = 0;
  std::vector<VramSwapPhase> phases;
  std::optional<std::string> error;
};

nlohmann::ordered_json serialize_vram_swap_report(const VramSwapReport& report);

struct VramSwapFit {
  bool fits = true;
  std::string reason;
};
// Whether the operator lane and the media model share the GPUs: yes when the runtime already
// holds the model, when the operator lane is not resident, or without GPUs; otherwise when the
// best free memory among the runtime's GPUs (`media_devices`, a device list; none or an empty
// list: every GPU) covers the model's need plus 1024 MiB.
VramSwapFit decide_vram_swap_fit(const std::vector<lanes::GpuInfo>& gpus, std::string_view model_name,
                                 bool operator_resident, bool media_resident,
                                 const std::optional<std::string>& media_devices = std::nullopt);

// SIVO_OPERATOR_LANE_EXTERNAL, trimmed, "1" or "true" in any case.
bool operator_lane_is_external(const Env& env);

using RenderStep = std::function<boost::asio::awaitable<Result<nlohmann::json>>()>;

struct SwapOutcome {
  Result<nlohmann::json> outcome;  // the render's result, or why it was refused or failed
  VramSwapReport report;
};

struct SwapRequest {
  std::string media_kind = "image";
  int64_t account_id = 1;  // whose settings choose the runtime's GPUs
  uint16_t operator_port = 0;
  bool restore_operator_after_media = false;
  std::string model_request;                   // an installed model file name, or kExternalMediaRuntime
  std::optional<std::string> preferred_model;  // the setting preferred_media_model
  std::shared_ptr<CancelToken> cancel;         // ends the wait for the render lock only
  // A render lock the caller already holds (a production run): the swap renders under it and
  // never waits for the lock again; the render counts as active only while the swap runs.
  RenderLease* held = nullptr;
};

boost::asio::awaitable<SwapOutcome> run_with_vram_swap(server::AppState& state, SwapRequest request,
                                                       RenderStep render);

}  // namespace sivo::media
