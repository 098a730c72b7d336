// This device as a peer: the record it shows of itself beside the peers it knows (its GPU from
// nvidia-smi, waited for at most 3 seconds, its memory and processor count).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mesh/peer_list.h"

namespace sivo::mesh {

// The first GPU of nvidia-smi's "--query-gpu=name,memory.total" answer: its name and memory in
// MiB (0 when the memory does not read); nothing with fewer than two values.
std::optional<std::pair<std::string, uint64_t>> read_gpu_line(std::string_view output);

// This device's record: its id and name, "linux/<architecture>", the GPU (nvidia-smi, at most 3 s),
// memory in MiB, logical processors, the default local model, online, no address. Blocking.
PeerInfo build_local_peer_info(std::string_view device_id, std::string_view device_name);

}  // namespace sivo::mesh
