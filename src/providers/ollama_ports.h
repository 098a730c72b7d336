// The local Ollama servers that operator model calls reach: up to four on fixed loopback ports,
// the named GPU lanes mapped onto them, the order in which they are tried for a model (small
// models first where the small server runs, the port reserved for chat last) and the choice of
// the server for one model by probing them in turn.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/http_client.h"
#include "lanes/ollama_port_list.h"

namespace sivo::providers {

// "cpu" stays; a name holding ASCII digits becomes "gpu" and all its digits ("gpu 1" -> "gpu1",
// "nvidia0" -> "gpu0"); any other name is kept. Callers trim and lower-case first.
std::string normalise_lane_name(std::string_view name);

// SIVO_OLLAMA_GPU_PORTS: comma-separated name=port pairs (names trimmed, lower-cased and
// normalised; ports trimmed); a pair that does not read is skipped.
std::map<std::string, uint16_t> ollama_gpu_ports(const Env& env);
// SIVO_CHAT_RESERVED_OLLAMA_PORT read as a port without trimming; 11435 otherwise.
uint16_t chat_reserved_ollama_port(const Env& env);

// The order in which the Ollama ports are tried for `model`; a pinned port goes first.
std::vector<uint16_t> ollama_port_order(std::string_view model, std::optional<uint16_t> pinned,
                                        const Env& env);

// How the Ollama servers are reached: the HTTP client, and the base URL of a port (loopback on
// that port; a test maps the fixed ports onto stand-ins).
struct OllamaReach {
  HttpClient& http;
  std::function<std::string(uint16_t port)> base_url;
};
std::string loopback_base_url(uint16_t port);

// The port of the Ollama server to use for `model`: the SIVO_OLLAMA_PORT override, the server of
// the GPU lane the task is pinned to when it answers, a server that has the model loaded, an idle
// server, a live server, in that order; none when nothing answers. `gpu_pin` is the task's lane
// name (empty, "auto" and "all" pin nothing). Probes one port at a time. Blocking.
std::optional<uint16_t> resolve_ollama_port(const OllamaReach& reach, const Env& env, std::string_view model,
                                            std::string_view gpu_pin = {});

}  // namespace sivo::providers
