// The machine's graphics processors as the outside tools report them (nvidia-smi, the sysfs DRM
// cards with lspci names, vulkaninfo), the parsers of those tools' outputs, and the two memory
// figures launches size themselves from. Nothing here needs a GPU library; a missing tool only
// shortens the list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/gpu_memory.h"
#include "core/result.h"

namespace sivo::lanes {

struct GpuInventoryEntry {
  std::string name;
  std::string compute_capability;
  std::string vendor;  // "nvidia", "amd", "intel", "apple", "vulkan"
  uint64_t vram_total_mb = 0;
  uint64_t vram_used_mb = 0;
  uint64_t vram_free_mb = 0;
  uint32_t index = 0;
  uint8_t utilization_pct = 0;
  bool operator==(const GpuInventoryEntry&) const = default;
};

// One NVIDIA GPU as the usage query reports it: what the UI shows of each GPU.
struct NvidiaGpuUsage {
  uint32_t index = 0;
  std::string name;
  uint64_t total_mb = 0;
  uint64_t used_mb = 0;
  uint64_t free_mb = 0;
  uint32_t utilization_pct = 0;
  bool operator==(const NvidiaGpuUsage&) const = default;
};

struct NvidiaSmiOutput {
  int exit_code = -1;
  std::string out, err;
};

// nvidia-smi with the arguments; never blocks its caller longer than its limit, 3 s by default
// (`SIVO_NVIDIA_SMI_TIMEOUT_MS`). Errors: the start error, "nvidia-smi timed out after 3s".
Result<NvidiaSmiOutput> run_nvidia_smi(const std::vector<std::string>& args);

// One entry per line of the --query-gpu=index,name,memory.total,memory.used,memory.free,
// utilization.gpu,compute_cap CSV output with at least 7 pieces.
std::vector<GpuInventoryEntry> parse_nvidia_inventory_csv(std::string_view out);
// One entry per line of the --query-gpu=index,name,memory.total,memory.used,memory.free,
// utilization.gpu CSV output with at least 6 pieces (pieces after the sixth are ignored), in the
// order of the lines; a piece that does not read as a number gives 0.
std::vector<NvidiaGpuUsage> parse_nvidia_usage_csv(std::string_view out);
// That query run now (nvidia-smi with its 3 s limit); empty when the tool is missing or fails.
std::vector<NvidiaGpuUsage> read_nvidia_gpu_usage();
// The GPUs of "vulkaninfo --summary" output: software, CPU and NVIDIA devices dropped; indices
// from 200.
std::vector<GpuInventoryEntry> parse_vulkan_summary(std::string_view out);
// The first display-controller line of "lspci -mm" output as "<vendor> <device>".
std::optional<std::string> lspci_display_name(std::string_view out);
// The "Device Minor" values of /proc/driver/nvidia/gpus/*/information, sorted, unique.
std::vector<uint32_t> nvidia_device_minors(const std::filesystem::path& root = "/proc/driver/nvidia/gpus");
// Accepted DRM cards ("card<digits>") under `drm_root` with their vendor and memory files.
std::vector<GpuInventoryEntry> drm_cards(const std::filesystem::path& drm_root,
                                         const std::string& lspci_name);

// The whole probe: NVIDIA (tool, then per-minor), then the DRM cards, else the Vulkan devices.
std::vector<GpuInventoryEntry> probe_gpu_inventory();

// How fast a GPU of this name is, as a class for ordering and choosing GPUs (any case; 70 for a
// name no rule knows).
uint32_t gpu_class_score(std::string_view name);
// The memory figures of each entry, in order, as context sizing reads them.
std::vector<context::GpuMemory> gpu_memory_of(const std::vector<GpuInventoryEntry>& gpus);

// Free (or total when free is 0) less a 3% reserve held between 256 and 512 MiB.
uint64_t usable_memory_after_reserve(uint64_t total_mb, uint64_t free_mb);
// MemAvailable of the meminfo file in MiB: nothing when the file has no such line or its figure is
// not a number.
std::optional<uint64_t> meminfo_available_mb(const std::filesystem::path& meminfo);
// Free system memory in MiB: MemAvailable of /proc/meminfo; when the file cannot be read or lists
// no such line, the kernel's own figure (free and buffer memory). A line that is there but holds no
// number gives nothing.
std::optional<uint64_t> read_mem_available_mb(const std::filesystem::path& meminfo = "/proc/meminfo");
// MemTotal of /proc/meminfo in MiB (0 when unknown).
uint64_t read_mem_total_mb(const std::filesystem::path& meminfo = "/proc/meminfo");

}  // namespace sivo::lanes
