// Control of the node's media runtime beside its renders: the waits on it (ready, port quiet), its
// release (the child stopped and nothing left listening on its port, so that a media worker
// outside this process can take the GPU and the port) and its restart with a chosen model. Both
// take their turn with the renders: a release under the swap mutex, a restart under the render
// lock and then the swap mutex, the order every render takes them in. Only a runtime this node
// started and recorded is ever ended; another's on the port is waited for, never signalled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lanes/gpu_selection.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

struct MediaState;

// The runtime answers its options request with a 2xx within `limit`; a child of ours that has
// died ends the wait at once.
boost::asio::awaitable<bool> wait_for_media_runtime_ready(server::AppState& state, MediaState& media,
                                                          std::chrono::seconds limit);
// Neither the runtime answers nor a process of its program listens on the port, within `limit`.
boost::asio::awaitable<bool> wait_for_media_port_free(server::AppState& state, MediaState& media,
                                                      std::chrono::seconds limit);

// The GPU device list the runtime is launched with for `model_name` (media_gpu_selection), read
// with the account's settings. Blocking (it reads the settings).
std::optional<std::string> media_runtime_devices_for(server::AppState& state, int64_t account_id,
                                                     std::string_view model_name,
                                                     const std::vector<lanes::GpuInfo>& gpus);

// {"ok", "released", "was_running", "orphan_kill_count", "port"}; the error says the node has no
// lanes ("app runtime handle is unavailable") or that the port stayed busy
// (SIVO_MEDIA_RELEASE_WAIT_SECS), with how many processes were ended.
boost::asio::awaitable<Result<nlohmann::json>> release_media_runtime(server::AppState& state);

// Stops the runtime and whatever of ours is left on its port, waits for the port to fall quiet
// (SIVO_MEDIA_RESTART_STOP_WAIT_SECS), launches it on `model` (an installed file name; none: the
// model the node would choose, with the account's preferred_media_model) on the GPUs chosen for
// it, and waits for it to answer (SIVO_MEDIA_RUNTIME_READY_SECS; a runtime that never does is
// stopped again). The answer: {"ok", "runtime", "port", "model", "model_path",
// "media_cuda_visible_devices", "orphan_kill_count"}.
boost::asio::awaitable<Result<nlohmann::json>> restart_native_media_runtime(server::AppState& state,
                                                                           std::optional<std::string> model,
                                                                           int64_t account_id);

// The page's view of the runtime: {"running", "port", "url", "model_path", "healthy",
// "runtime_name", "managed_by_app", "fixed_port", "recommended_threads", "mobile_target",
// "phone_safe_threads", "metadata_stripped", "available_ram_mb"}. A child that has exited is
// forgotten with its model; only a running child is asked its options (2 s), and healthy means a
// 2xx answer. Blocking.
nlohmann::ordered_json media_runtime_status(server::AppState& state);
// The same record from its parts (the machine's facts filled in); a node without a runtime yet
// reports port 18092, not running, no model.
nlohmann::ordered_json media_runtime_status_record(uint16_t port, bool running,
                                                   const std::optional<std::filesystem::path>& model,
                                                   bool healthy);

// The desktop's clean-up at start: the runtimes this node started and recorded that an earlier
// run left on the port are ended; how many. Blocking.
size_t clear_stale_media_runtimes(server::AppState& state);

// The desktop's start of the runtime at launch: the program present, the model the node would
// choose (the owner's preferred_media_model), launched on the GPUs chosen for it without waiting
// for it to answer. Not started (no program, no model, a model name that is not text), started
// (the model's path) or failed (the launch's error). Blocking.
struct MediaAutostart {
  enum class Kind { not_started, started, failed };
  Kind kind = Kind::not_started;
  std::string text;
};
MediaAutostart autostart_media_runtime(server::AppState& state);

}  // namespace sivo::media
