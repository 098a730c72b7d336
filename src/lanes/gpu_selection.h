// The CUDA-capable GPUs lanes are placed on (GpuInfo, from nvidia-smi), the rules that turn
// settings, environment and agent records into a GPU index list for a lane role, and the
// tensor-split text of a multi-GPU lane.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::lanes {

struct GpuInfo {
  std::string name;
  uint64_t vram_mb = 0;
  uint64_t free_vram_mb = 0;
  uint32_t sm_version = 0;
  bool supports_flash_attn = false;
  bool operator==(const GpuInfo&) const = default;
};

// One line of --query-gpu=name,memory.total,memory.free,compute_cap CSV output.
std::optional<GpuInfo> parse_gpu_info_line(std::string_view line);
std::vector<GpuInfo> detect_gpus();

using GpuIndices = std::vector<uint32_t>;
// Absent (no choice) and empty (CPU only) differ throughout.
std::optional<GpuIndices> parse_gpu_choice(std::string_view text);
std::optional<GpuIndices> parse_gpu_spec(std::string_view text, size_t gpu_count);
GpuIndices default_gpu_indices(const std::vector<GpuInfo>& gpus);
GpuIndices filter_usable_gpu_indices(const std::vector<GpuInfo>& gpus, const GpuIndices& indices,
                                     const GpuIndices& reserved, bool explicit_choice);
// Reads a device-wide setting; nothing when unset.
using SettingReader = std::function<std::optional<std::string>(std::string_view key)>;
// llama_reserved_gpu_indices, else SIVO_RESERVED_GPU_INDICES; empty when neither parses.
GpuIndices reserved_gpu_indices(const SettingReader& settings, const Env& env);
// The explicit choice for a lane role ("main"/"chat" or "operator"): the role's agent's "gpu", else
// its setting, else its environment variable; nothing when none gives one.
std::optional<GpuIndices> configured_lane_gpu_indices(const SettingReader& settings, const Env& env,
                                                      const std::vector<GpuInfo>& gpus,
                                                      std::string_view role);
GpuIndices resolve_lane_gpu_indices(const SettingReader& settings, const Env& env,
                                    const std::vector<GpuInfo>& gpus, std::string_view role);
std::optional<std::string> tensor_split_for(const std::vector<GpuInfo>& gpus, const GpuIndices& indices);

}  // namespace sivo::lanes
