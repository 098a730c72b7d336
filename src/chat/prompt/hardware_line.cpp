// The hardware sentence.
#include "chat/prompt/hardware_line.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "core/text.h"
#include "lanes/gpu_inventory.h"

namespace sivo::chat {
namespace {

}  // namespace

std::string format_device_hardware_line(const std::vector<std::string>& gpus,
                                        std::optional<uint64_t> ram_gb) {
  constexpr std::string_view kAnswer =
      " Answer questions about your own hardware from this line, never from a web search.";
  if (!gpus.empty() && ram_gb) {
    return fmt::format(
        "This device (the machine YOU run on - distinct from any computer the user is building or buying): "
        "GPUs: {}. RAM: {} GB.{}",
        fmt::join(gpus, "; "), *ram_gb, kAnswer);
  }
  if (!gpus.empty())
    return fmt::format("This device (the machine YOU run on): GPUs: {}.{}", fmt::join(gpus, "; "), kAnswer);
  if (ram_gb) {
    return fmt::format("This device (the machine YOU run on): no NVIDIA GPU detected. RAM: {} GB.{}", *ram_gb,
                       kAnswer);
  }
  return "This device: hardware details unavailable - if asked what you run on, say you could not probe it "
         "rather "
         "than searching the web.";
}

const std::string& device_hardware_line() {
  static std::once_flag once;
  static std::string line;
  std::call_once(once, [] {
    std::vector<std::string> gpus;
    if (auto r = lanes::run_nvidia_smi({"--query-gpu=name,memory.total", "--format=csv,noheader"});
        r && r->exit_code == 0) {
      for (auto l : text::split_lines(r->out)) {
        const std::string_view t = text::trim(l);
        if (!t.empty()) gpus.emplace_back(t);
      }
    }
    std::optional<uint64_t> ram;
    if (const uint64_t mib = lanes::read_mem_total_mb(); mib > 0) ram = mib / 1024;
    line = format_device_hardware_line(gpus, ram);
  });
  return line;
}

}  // namespace sivo::chat
