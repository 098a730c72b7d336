// Context window resolution: how many tokens the model that will answer can really hold and how
// many to ask for, for any model specification (a llama-server lane, an Ollama model, a vLLM or
// SGLang endpoint, a hosted provider/model). The backend is asked where it can (the lane's
// /slots and /props, its launch arguments, Ollama's /api/ps), with a table of hosted families
// and planned values behind it; the record says where the backend window came from. The
// provider layer's sizing rules (planned window, model limit, auto window, enabled providers)
// are passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "core/time.h"
#include "lanes/lane_api_keys.h"
#include "lanes/ollama_port_list.h"

namespace sivo::lanes {

struct ContextWindowResolution {
  std::string backend_context_source;
  std::optional<uint32_t> backend_context_window;
  std::optional<uint32_t> adaptive_num_ctx;
  uint32_t theoretical_context_window = 0;
  uint32_t desired_context_window = 0;
  uint32_t context_window = 0;
};
// The models page's keys (also `context_computed_max_window`).
nlohmann::json context_window_json(const ContextWindowResolution& r);

// The largest positive n_ctx among the slots of a /slots answer (an array), capped at the 32-bit
// maximum.
std::optional<uint32_t> largest_slot_window(const nlohmann::json& slots);
// "/default_generation_settings/n_ctx" when an unsigned number, else the top-level "n_ctx"; 0 is
// not found (and a 0 in the settings does not fall back); capped at the 32-bit maximum.
std::optional<uint32_t> props_n_ctx(const nlohmann::json& props);
bool is_vllm_or_sglang(std::string_view word);
// The declared window of a hosted provider/model, nothing for local engines and bare names.
std::optional<uint32_t> hosted_family_window(std::string_view model);
// The yarn_context_tokens setting when it parses and is at least 262144, capped at 1048576.
std::optional<uint32_t> read_yarn_context_tokens(const std::optional<std::string>& setting);

struct OllamaModelWindow {
  uint32_t context_length = 0;
  uint16_t port = 0;
};
using OllamaModelWindows = std::map<std::string, OllamaModelWindow>;
// The models of one /api/ps answer merged into `into` (a larger window replaces a smaller one).
void merge_ollama_ps(const nlohmann::json& answer, uint16_t port, OllamaModelWindows& into);

// The backend questions with their 5-second caches (negative answers cached too). `keys`: the
// node's lane keys, sent with each question (none: no key is sent).
class BackendWindowProbes {
 public:
  static constexpr std::chrono::seconds kTtl{5};
  BackendWindowProbes(HttpClient& client, const Clock& clock,
                      std::vector<uint16_t> ollama_ports = {kOllamaPorts.begin(), kOllamaPorts.end()},
                      const LaneApiKeys* keys = nullptr)
      : client_(client), clock_(clock), ollama_ports_(std::move(ollama_ports)), keys_(keys) {}

  std::optional<uint32_t> fetch_llama_slots(uint16_t main_port);
  std::optional<uint32_t> fetch_llama_props_n_ctx(uint16_t port);
  OllamaModelWindows fetch_ollama_ps();

 private:
  using Instant = std::chrono::steady_clock::time_point;
  std::optional<std::string> get_body(uint16_t port, std::string_view path, bool require_ok);

  HttpClient& client_;
  const Clock& clock_;
  std::vector<uint16_t> ollama_ports_;
  const LaneApiKeys* keys_;
  std::mutex mutex_;
  std::optional<std::pair<Instant, std::optional<uint32_t>>> slots_;
  std::map<uint16_t, std::pair<Instant, std::optional<uint32_t>>> props_;
  std::optional<std::pair<Instant, OllamaModelWindows>> ollama_;
};

// What one resolution reads besides the backend.
struct ContextWindowInputs {
  std::string model;
  uint32_t prompt_tokens = 0;
  uint16_t main_port = 0;
  std::function<uint32_t()> initial_context_plan;  // for the model and GPUs
  std::function<uint32_t(std::optional<uint32_t> override_value, uint32_t cap)> model_context_limit;
  std::function<uint32_t(uint32_t prompt_tokens, uint32_t cap)> auto_context_window;
  std::function<bool(std::string_view provider_id)> provider_enabled;
  std::optional<std::string> yarn_context_tokens;               // setting
  std::optional<std::string> long_context_acceleration_window;  // setting
  std::optional<std::vector<std::string>> main_lane_launch_args;
  std::string chat_context_mode;
  std::optional<uint32_t> chat_context_window_override;
  std::filesystem::path proc = "/proc";
};

// A window that a running backend reported, and where it was read ("llama-server-slots",
// "llama-server-props", "llama-server-launch-args").
struct BackendWindow {
  std::string source;
  uint32_t window = 0;
};

// What the backends reported. Only the report of the backend that serves the model is read: the
// main lane's for a llama-server model, Ollama's /api/ps for an Ollama model.
struct BackendReports {
  std::optional<BackendWindow> llama_server;
  std::optional<uint32_t> ollama_ps;
};

// Asks the backend that serves `in.model`: the main lane's /slots, then its /props, then its
// launch arguments (kept, else read from /proc); Ollama's /api/ps. Hosted, vLLM and SGLang
// models ask nothing.
BackendReports ask_backend_window(const ContextWindowInputs& in, BackendWindowProbes& probes);

// Makes ahead of time the first probe `ask_backend_window` makes for `model` (the main lane's
// /slots for a llama-server model; nothing for the others), so its reading is in the probes' cache
// (kTtl) when the window is resolved. Blocking.
void read_backend_window_ahead(const std::string& model, uint16_t main_port, BackendWindowProbes& probes);

// The resolution from the inputs and the backend's reports; asks nothing itself.
ContextWindowResolution resolve_context_window(const ContextWindowInputs& in, const BackendReports& reports);

// Asks the backend, then resolves.
ContextWindowResolution resolve_model_context_window(const ContextWindowInputs& in,
                                                     BackendWindowProbes& probes);

}  // namespace sivo::lanes
