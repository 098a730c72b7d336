// The fixed loopback ports of the local Ollama servers: the default one and the four that the
// GPU lanes and the chat reservation map onto.
#pragma once

#include <array>
#include <cstdint>

namespace sivo::lanes {

inline constexpr uint16_t kOllamaDefaultPort = 11434;
inline constexpr std::array<uint16_t, 4> kOllamaPorts = {kOllamaDefaultPort, 11435, 11436, 11437};

}  // namespace sivo::lanes
