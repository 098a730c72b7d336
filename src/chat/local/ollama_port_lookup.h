// Which local Ollama server serves a model: the one that has it loaded now (its process list),
// else the first whose installed models include it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/time.h"
#include "lanes/port_holds.h"

namespace sivo::chat {

// The two questions asked of the Ollama servers (blocking).
struct OllamaLookups {
  // Loaded model name -> port of the server that holds it.
  std::function<std::map<std::string, uint16_t>()> loaded_models;
  // The first server (11434..11437) listing the model.
  std::function<std::optional<uint16_t>(std::string_view model)> find_port_for_model;
};

// The lookups over the shared client; `main_lane_port` decides how long a dead port is held.
OllamaLookups ollama_lookups(HttpClient& http, const Clock& clock, uint16_t main_lane_port,
                             lanes::PortHolds& holds);

// None for a spec that is empty once its "ollama/" or "llama-server/" prefix is gone (nothing is
// asked then) and when no server has the model. Blocking.
std::optional<uint16_t> locate_ollama_port(std::string_view spec, const OllamaLookups& lookups);

}  // namespace sivo::chat
