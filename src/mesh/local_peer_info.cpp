#include "mesh/local_peer_info.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <charconv>
#include <thread>

#include "core/process.h"
#include "core/text.h"

namespace sivo::mesh {

std::optional<std::pair<std::string, uint64_t>> read_gpu_line(std::string_view output) {
  const auto lines = text::split_lines(output);
  if (lines.empty()) return std::nullopt;
  const std::string_view line = lines.front();
  const size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string name(text::trim(line.substr(0, comma)));
  std::string_view memory = text::trim(line.substr(comma + 1));
  memory = memory.substr(0, memory.find(','));
  memory = text::trim(memory);
  uint64_t mb = 0;
  const auto [end, ec] = std::from_chars(memory.data(), memory.data() + memory.size(), mb);
  if (ec != std::errc() || end != memory.data() + memory.size()) mb = 0;
  return std::make_pair(name, mb);
}

PeerInfo build_local_peer_info(std::string_view device_id, std::string_view device_name) {
  PeerInfo self;
  self.device_id = std::string(device_id);
  self.name = std::string(device_name);
  utsname uts{};
  self.platform = std::string("linux/") + (::uname(&uts) == 0 ? uts.machine : "unknown");
  ProcessSpec spec;
  spec.program = "nvidia-smi";
  spec.args = {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
  spec.time_limit = std::chrono::seconds(3);
  spec.allow_listed_env = true;
  if (auto ran = run_process(spec); ran && !ran->timed_out)
    if (auto gpu = read_gpu_line(ran->out)) {
      self.gpu_name = gpu->first;
      self.gpu_vram_mb = gpu->second;
    }
  struct sysinfo info {};
  if (::sysinfo(&info) == 0)
    self.ram_mb = static_cast<uint64_t>(info.totalram) * info.mem_unit / (1024 * 1024);
  self.cpu_cores = std::thread::hardware_concurrency();
  self.model = "qwen3.5:0.8b";
  self.online = true;
  return self;
}

}  // namespace sivo::mesh
