#include "chat/local/ollama_port_lookup.h"

#include "core/model_ref.h"
#include "lanes/context_window.h"
#include "lanes/local_model_servers.h"

namespace sivo::chat {

OllamaLookups ollama_lookups(HttpClient& http, const Clock& clock, uint16_t main_lane_port,
                             lanes::PortHolds& holds) {
  OllamaLookups lookups;
  lookups.loaded_models = [&http, &clock] {
    lanes::BackendWindowProbes probes(http, clock);
    std::map<std::string, uint16_t> ports;
    for (const auto& [name, window] : probes.fetch_ollama_ps()) ports.emplace(name, window.port);
    return ports;
  };
  lookups.find_port_for_model = [&http, &clock, main_lane_port, &holds](std::string_view model) {
    lanes::LocalModelServers servers(http, clock, main_lane_port, holds);
    return servers.find_ollama_port_for_model(model, [](std::string_view listed, std::string_view wanted) {
      return model_ids_match(wanted, listed);
    });
  };
  return lookups;
}

std::optional<uint16_t> locate_ollama_port(std::string_view spec, const OllamaLookups& lookups) {
  const std::string name = strip_engine_prefix(spec);
  if (name.empty()) return std::nullopt;
  if (lookups.loaded_models) {
    const auto loaded = lookups.loaded_models();
    if (auto it = loaded.find(name); it != loaded.end()) return it->second;
  }
  if (lookups.find_port_for_model) return lookups.find_port_for_model(name);
  return std::nullopt;
}

}  // namespace sivo::chat
