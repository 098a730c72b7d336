// Which loopback lane serves the operator's model: a provider-style name ("org/model") needs no
// lane; otherwise the configured lane, 18080 to 18083 and the ports of SIVO_LLAMA_SERVER_PORTS are
// asked for their model listings (with each lane's key) and the first that names the model wins;
// failing that, a lane that serves some model is adopted; the lane chosen is warmed first. An
// Ollama tag is looked for on the device's Ollama first. It refuses, with a clear message, to run
// a different model silently when no lane answers at all or an Ollama answers without the tag.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/http_client.h"
#include "core/result.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_api_keys.h"
#include "lanes/port_holds.h"

namespace sivo::operator_ {

// The configured port, then 18080-18083 and the readable entries of SIVO_LLAMA_SERVER_PORTS in
// ascending order, each once.
std::vector<uint16_t> lane_candidate_ports(uint16_t configured, const Env& env);
// Whether a run may ask the candidate port for its model: the configured lane, a port the owner
// listed (SIVO_LLAMA_SERVER_PORTS) or named (SIVO_EXTERNAL_ENGINE_URLS), or one where this node
// runs an engine it started (it holds that engine's key); never a port the node found held by a
// stranger. Anything else on 18080-18083 may be anyone's engine, which gets no prompt of the run.
bool run_may_ask_lane_port(uint16_t port, uint16_t configured, const lanes::LaneApiKeys* keys,
                           const Env& env);
// True when an OpenAI-style ("data": id, else name) or Ollama-style ("models": name, else model)
// listing has an entry equal to the wanted name, or whose part after its last "/" is (case ignored).
bool listing_names_model(const nlohmann::json& listing, std::string_view wanted);

// True when a lane's listing names the wanted model: its "data" array, else its "models" array,
// each entry named by its "id" when it has one, else its "name"; the name, or its part after the
// last "/", equals the wanted name (case ignored).
bool lane_listing_serves(const nlohmann::json& listing, std::string_view wanted);
// True when the port's /v1/models, else its /api/tags, listing names the wanted model.
bool lane_serves_model(HttpClient& http, const lanes::LaneApiKeys* keys, uint16_t port,
                       std::string_view wanted);
inline constexpr std::chrono::milliseconds kWarmAttemptLimit = std::chrono::seconds(25);
// Waits until the lane answers a one-token generation: at most 10 attempts of `attempt_limit`,
// each failed one followed by `retry_pause`; never fails (after the last one's pause it says so
// and returns). On a port
// `gated` guards, each attempt first waits its turn on the engine within its limit and holds it
// until the answer is read; an attempt given no turn in time is logged and counts as not answered.
void confirm_lane_warm(HttpClient& http, const lanes::LaneApiKeys* keys, uint16_t port,
                       std::string_view model,
                       std::chrono::milliseconds retry_pause = std::chrono::seconds(3),
                       const lanes::GatedPort& gated = {},
                       std::chrono::milliseconds attempt_limit = kWarmAttemptLimit);

inline constexpr uint16_t kOllamaPorts[] = {11434, 11435, 11436, 11437};
// Where the search looks besides the lanes, and how long a warm-up waits between attempts.
struct ModelPortSearch {
  std::vector<uint16_t> ollama_ports{std::begin(kOllamaPorts), std::end(kOllamaPorts)};
  std::chrono::milliseconds warm_retry_pause{std::chrono::seconds(3)};
  // The node's refused-port cooldowns and recent launches, which its loopback health probe keeps;
  // none: the search keeps a list of its own.
  lanes::PortHolds* holds = nullptr;
  // The node's engine gates and the port they guard: the warm-up waits its turn there.
  lanes::GatedPort gated;
};

// Blocking; every listing request goes to 127.0.0.1 with a 3 s limit. An Ollama tag ("name:tag") is
// looked for on the Ollama ports first (running, then installed models); a device whose Ollama is
// healthy (the node's loopback health probe) without it refuses, a device with no Ollama searches
// the lanes. The lane that names the model,
// else the first that serves some model, is warmed before its port is returned.
Result<uint16_t> resolve_operator_model_port(HttpClient& http, const lanes::LaneApiKeys* keys,
                                             std::string_view model, uint16_t configured, const Env& env,
                                             const ModelPortSearch& search = {});

// A local Ollama server for background calls: the first of the ports (11434 to 11437 unless given)
// whose /api/tags lists a model, with the preferred model it lists (else its first); otherwise one
// error naming what each port answered.
struct OllamaBackend {
  uint16_t port = 0;
  std::string model;
};
Result<OllamaBackend> find_ollama_backend(HttpClient& http,
                                          const std::vector<uint16_t>& ports = {std::begin(kOllamaPorts),
                                                                                std::end(kOllamaPorts)});

}  // namespace sivo::operator_
