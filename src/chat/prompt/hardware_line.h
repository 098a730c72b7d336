// The one sentence about this machine's hardware that the chat prompt carries: its NVIDIA GPUs
// and its RAM, computed once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sivo::chat {

// `gpus`: the non-empty lines of nvidia-smi's name/memory listing; `ram_gb`: MemTotal in whole GB.
std::string format_device_hardware_line(const std::vector<std::string>& gpus, std::optional<uint64_t> ram_gb);

// Probed on first use (nvidia-smi, /proc/meminfo) and kept for the process. Blocking.
const std::string& device_hardware_line();

}  // namespace sivo::chat
