// Upkeep of the local model servers while nobody uses them: the main lane is stopped (and so
// restarted by its watchdog with a larger window) when it runs below its model's native context
// window and enough GPU memory is free, and models that Ollama keeps loaded past the idle limit
// are unloaded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "server/task_runner.h"

namespace sivo::background {

inline constexpr std::chrono::seconds kContextReprobeEvery{300};
inline constexpr std::chrono::seconds kOllamaEvictionEvery{60};
// The window assumed when the lane's model is unknown.
inline constexpr uint32_t kUnknownNativeWindow = 262144;

// What one re-probe check knows; `free_vram_mb` is asked only when the window could grow.
struct ContextReprobeCheck {
  int64_t now_unix = 0;
  int64_t last_restart_unix = 0;        // 0: none since the start
  int64_t last_chat_activity_unix = 0;  // 0: none
  std::optional<uint32_t> current_window;
  uint32_t native_window = kUnknownNativeWindow;
  std::function<uint64_t()> free_vram_mb;
};

enum class ContextReprobeVerdict { skip_recent_restart, skip_chat_active, skip_no_window, at_native, low_memory, restart };

// Skips within 1800 s of the last restart or 600 s of the last chat; restarts a lane below its
// native window when the largest free GPU memory is at least window / 128 + 2048 MB.
ContextReprobeVerdict decide_context_reprobe(const ContextReprobeCheck& check);

// The native window of the model a /props answer names ("model_path", else
// "/default_generation_settings/model", its last path part looked up in the local model
// profiles); kUnknownNativeWindow when the answer or the profile is missing.
uint32_t native_window_from_props(const std::optional<nlohmann::json>& props);

// The device-wide `auto_evict_idle_minutes`: a whole number, 10 when missing or not a number.
uint64_t auto_evict_idle_minutes(const std::optional<std::string>& setting);

// Per Ollama port and model, the expiry Ollama last reported and when it was first seen with it.
class OllamaIdleTracker {
 public:
  struct Seen {
    std::string expires_at;
    int64_t since_unix = 0;
  };
  // One pass over the ports' /api/ps answers (4 s limit each; a port that fails is skipped): a
  // model whose expiry stayed the same for the idle limit is unloaded (keep_alive 0, 6 s limit)
  // and forgotten; models no port listed are forgotten. The names unloaded, as "port|name".
  std::vector<std::string> pass(HttpClient& http, std::span<const uint16_t> ports, uint64_t idle_minutes,
                                int64_t now_unix);
  std::map<std::string, Seen> tracked() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Seen> tracked_;
};

// The task bodies; neither returns before the node stops.
boost::asio::awaitable<void> run_idle_lane_context_reprobe(std::shared_ptr<server::AppState> state,
                                                           server::TaskScope& scope);
boost::asio::awaitable<void> run_ollama_idle_eviction(std::shared_ptr<server::AppState> state,
                                                      server::TaskScope& scope);

}  // namespace sivo::background
