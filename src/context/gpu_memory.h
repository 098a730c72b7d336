// GpuMemory: the memory figures of one graphics card that context sizing reads. The lane layer's
// GPU inventory fills it from its probes; context planning needs nothing else about a card.
#pragma once

#include <cstdint>

namespace sivo::context {

struct GpuMemory {
  uint64_t vram_total_mb = 0;
  uint64_t vram_free_mb = 0;
  bool operator==(const GpuMemory&) const = default;
};

}  // namespace sivo::context
