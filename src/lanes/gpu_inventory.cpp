#include "lanes/gpu_inventory.h"

#include <fmt/format.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/env.h"
#include "core/process.h"
#include "core/text.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;

template <class T>
T parse_or_zero(std::string_view s) {
  T v{};
  s = text::trim(s);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : T{};
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::vector<std::string> kInventoryQuery = {
    "--query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu,compute_cap",
    "--format=csv,noheader,nounits"};

std::vector<GpuInventoryEntry> nvidia_inventory(const std::vector<std::string>& prefix) {
  std::vector<std::string> args = prefix;
  args.insert(args.end(), kInventoryQuery.begin(), kInventoryQuery.end());
  auto out = run_nvidia_smi(args);
  if (!out || out->exit_code != 0) return {};
  return parse_nvidia_inventory_csv(text::lossy_utf8(out->out));
}

const std::vector<GpuInventoryEntry>& vulkan_devices_once() {
  static const std::vector<GpuInventoryEntry> devices = [] {
    ProcessSpec spec;
    spec.program = "vulkaninfo";
    spec.args = {"--summary"};
    spec.time_limit = std::chrono::seconds(10);
    auto r = run_process(spec);
    if (!r || r->exit_code != 0) return std::vector<GpuInventoryEntry>{};
    return parse_vulkan_summary(text::lossy_utf8(r->out));
  }();
  return devices;
}

}  // namespace

Result<NvidiaSmiOutput> run_nvidia_smi(const std::vector<std::string>& args) {
  // A hung driver query must not hold up the caller: the run ends at its limit (3 s unless
  // SIVO_NVIDIA_SMI_TIMEOUT_MS says otherwise) and the tool's group is killed (a short grace: it
  // has had its time).
  const std::chrono::milliseconds limit(
      env::clamped_int(ProcessEnv::instance(), "SIVO_NVIDIA_SMI_TIMEOUT_MS", 3000, 100, 60000));
  ProcessSpec spec;
  spec.program = "nvidia-smi";
  spec.args = args;
  spec.time_limit = limit;
  spec.kill_grace = std::chrono::milliseconds(200);
  auto r = run_process(spec);
  if (!r) return std::unexpected(r.error());
  if (r->timed_out) {
    const int64_t ms = limit.count();
    return fail(ms % 1000 == 0 ? fmt::format("nvidia-smi timed out after {}s", ms / 1000)
                               : fmt::format("nvidia-smi timed out after {}ms", ms));
  }
  return NvidiaSmiOutput{r->exit_code, std::move(r->out), std::move(r->err)};
}

std::vector<GpuInventoryEntry> parse_nvidia_inventory_csv(std::string_view out) {
  std::vector<GpuInventoryEntry> list;
  for (std::string_view line : text::split_lines(out)) {
    auto pieces = split(line, ',');
    if (pieces.size() < 7) continue;
    GpuInventoryEntry e;
    e.index = parse_or_zero<uint32_t>(pieces[0]);
    e.name = std::string(text::trim(pieces[1]));
    e.vram_total_mb = parse_or_zero<uint64_t>(pieces[2]);
    e.vram_used_mb = parse_or_zero<uint64_t>(pieces[3]);
    e.vram_free_mb = parse_or_zero<uint64_t>(pieces[4]);
    e.utilization_pct = parse_or_zero<uint8_t>(pieces[5]);
    e.compute_capability = std::string(text::trim(pieces[6]));
    e.vendor = "nvidia";
    list.push_back(std::move(e));
  }
  return list;
}

std::vector<NvidiaGpuUsage> parse_nvidia_usage_csv(std::string_view out) {
  std::vector<NvidiaGpuUsage> list;
  for (std::string_view line : text::split_lines(out)) {
    const auto pieces = split(line, ',');
    if (pieces.size() < 6) continue;
    list.push_back({.index = parse_or_zero<uint32_t>(pieces[0]),
                    .name = std::string(text::trim(pieces[1])),
                    .total_mb = parse_or_zero<uint64_t>(pieces[2]),
                    .used_mb = parse_or_zero<uint64_t>(pieces[3]),
                    .free_mb = parse_or_zero<uint64_t>(pieces[4]),
                    .utilization_pct = parse_or_zero<uint32_t>(pieces[5])});
  }
  return list;
}

std::vector<NvidiaGpuUsage> read_nvidia_gpu_usage() {
  auto out = run_nvidia_smi({"--query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu",
                             "--format=csv,noheader,nounits"});
  if (!out || out->exit_code != 0) return {};
  return parse_nvidia_usage_csv(text::lossy_utf8(out->out));
}

std::vector<GpuInventoryEntry> parse_vulkan_summary(std::string_view out) {
  std::vector<GpuInventoryEntry> devices;
  std::optional<std::string> name, type;
  // The text after the key, leading blanks, ':' and '=' skipped, trimmed; an empty value is none.
  auto value_after = [](std::string_view line, std::string_view key) -> std::optional<std::string> {
    const size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + key.size());
    while (!rest.empty() &&
           (rest.front() == ' ' || rest.front() == ':' || rest.front() == '=' || rest.front() == '\t'))
      rest.remove_prefix(1);
    rest = text::trim(rest);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  };
  // The pending pair to the classifier: a pair without a name is dropped, a type is optional.
  auto close = [&] {
    if (name) {
      const std::string lower = text::ascii_lower(*name);
      const bool cpu = (type && text::ascii_lower(*type) == "physical_device_type_cpu") ||
                       lower.find("llvmpipe") != std::string::npos ||
                       lower.find("software") != std::string::npos;
      if (!cpu && lower.find("nvidia") == std::string::npos) {
        GpuInventoryEntry e;
        e.name = *name;
        e.vendor = lower.find("amd") != std::string::npos || lower.find("radeon") != std::string::npos ? "amd"
                   : lower.find("intel") != std::string::npos || lower.find("arc") != std::string::npos
                       ? "intel"
                   : lower.find("apple") != std::string::npos ? "apple"
                                                              : "vulkan";
        e.index = 200 + static_cast<uint32_t>(devices.size());
        devices.push_back(std::move(e));
      }
    }
    name.reset();
    type.reset();
  };
  for (std::string_view line : text::split_lines(out)) {
    line = text::trim(line);
    if (auto n = value_after(line, "deviceName")) {
      if (name) close();
      name = *n;
    } else if (auto t = value_after(line, "deviceType")) {
      if (type) close();
      type = *t;
    }
  }
  close();
  return devices;
}

std::optional<std::string> lspci_display_name(std::string_view out) {
  for (std::string_view line : text::split_lines(out)) {
    const std::string lower = text::ascii_lower(line);
    if (lower.find("vga") == std::string::npos && lower.find(" 3d ") == std::string::npos &&
        lower.find("display controller") == std::string::npos)
      continue;
    std::vector<std::string_view> pieces;
    for (auto p : split(line, '"'))
      if (!text::trim(p).empty()) pieces.push_back(p);
    if (pieces.size() > 3) return std::string(pieces[2]) + " " + std::string(pieces[3]);
  }
  return std::nullopt;
}

std::vector<uint32_t> nvidia_device_minors(const fs::path& root) {
  std::vector<uint32_t> minors;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string info = read_file(it->path() / "information");
    for (std::string_view line : text::split_lines(info)) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || text::trim(line.substr(0, colon)) != "Device Minor") continue;
      const std::string_view v = text::trim(line.substr(colon + 1));
      uint32_t m = 0;
      auto [p, perr] = std::from_chars(v.data(), v.data() + v.size(), m);
      if (perr == std::errc() && p == v.data() + v.size()) minors.push_back(m);
    }
  }
  std::sort(minors.begin(), minors.end());
  minors.erase(std::unique(minors.begin(), minors.end()), minors.end());
  return minors;
}

std::vector<GpuInventoryEntry> drm_cards(const fs::path& drm_root, const std::string& lspci_name) {
  std::vector<GpuInventoryEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it(drm_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("card") || name.size() == 4 ||
        !std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const fs::path dev = it->path() / "device";
    const std::string vendor_id = text::ascii_lower(text::trim(read_file(dev / "vendor")));
    std::string vendor, fallback;
    if (vendor_id == "0x1002" || vendor_id == "0x1022")
      vendor = "amd", fallback = "AMD GPU";
    else if (vendor_id == "0x8086")
      vendor = "intel", fallback = "Intel GPU";
    else if (vendor_id == "0x106b")
      vendor = "apple", fallback = "Apple GPU";
    else
      continue;  // NVIDIA (covered by its tool), unknown or unreadable
    GpuInventoryEntry e;
    e.vendor = vendor;
    e.name = lspci_name.empty() ? fallback : lspci_name;
    e.vram_total_mb = parse_or_zero<uint64_t>(read_file(dev / "mem_info_vram_total")) >> 20;
    e.vram_used_mb = parse_or_zero<uint64_t>(read_file(dev / "mem_info_vram_used")) >> 20;
    e.vram_free_mb = e.vram_used_mb > e.vram_total_mb ? 0 : e.vram_total_mb - e.vram_used_mb;
    e.index = 100 + static_cast<uint32_t>(out.size());
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<GpuInventoryEntry> probe_gpu_inventory() {
  std::vector<GpuInventoryEntry> nvidia = nvidia_inventory({});
  if (nvidia.empty())
    for (uint32_t minor : nvidia_device_minors()) {
      auto rows = nvidia_inventory({"-i", std::to_string(minor)});
      nvidia.insert(nvidia.end(), rows.begin(), rows.end());
    }
  if (nvidia.size() > 1) {
    std::stable_sort(nvidia.begin(), nvidia.end(),
                     [](const auto& a, const auto& b) { return a.index < b.index; });
    nvidia.erase(std::unique(nvidia.begin(), nvidia.end(),
                             [](const auto& a, const auto& b) { return a.index == b.index; }),
                 nvidia.end());
  }
  std::string lspci_name;
  {
    ProcessSpec spec;
    spec.program = "lspci";
    spec.args = {"-mm"};
    spec.time_limit = std::chrono::seconds(5);
    if (auto r = run_process(spec); r && r->exit_code == 0)
      lspci_name = lspci_display_name(text::lossy_utf8(r->out)).value_or("");
  }
  auto others = drm_cards("/sys/class/drm", lspci_name);
  if (others.empty()) others = vulkan_devices_once();
  nvidia.insert(nvidia.end(), others.begin(), others.end());
  return nvidia;
}

std::vector<context::GpuMemory> gpu_memory_of(const std::vector<GpuInventoryEntry>& gpus) {
  std::vector<context::GpuMemory> out;
  out.reserve(gpus.size());
  for (const auto& gpu : gpus)
    out.push_back({.vram_total_mb = gpu.vram_total_mb, .vram_free_mb = gpu.vram_free_mb});
  return out;
}

uint64_t usable_memory_after_reserve(uint64_t total_mb, uint64_t free_mb) {
  const uint64_t base = free_mb != 0 ? free_mb : total_mb;
  const double r = static_cast<double>(base) * 0.03;
  const uint64_t reserve = std::clamp<uint64_t>(r > 0 ? static_cast<uint64_t>(r) : 0, 256, 512);
  return base > reserve ? base - reserve : 0;
}

namespace {
std::optional<uint64_t> meminfo_kib(const fs::path& meminfo, std::string_view key) {
  const std::string content = read_file(meminfo);
  for (std::string_view line : text::split_lines(content)) {
    if (!line.starts_with(key)) continue;
    std::istringstream rest{std::string(line.substr(key.size()))};
    std::string token;
    if (!(rest >> token)) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || p != token.data() + token.size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}
}  // namespace

std::optional<uint64_t> meminfo_available_mb(const fs::path& meminfo) {
  auto kib = meminfo_kib(meminfo, "MemAvailable:");
  return kib ? std::optional<uint64_t>(*kib >> 10) : std::nullopt;
}

std::optional<uint64_t> read_mem_available_mb(const fs::path& meminfo) {
  const std::string content = read_file(meminfo);
  const bool listed = std::ranges::any_of(text::split_lines(content),
                                          [](std::string_view line) { return line.starts_with("MemAvailable:"); });
  if (listed) return meminfo_available_mb(meminfo);
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  return ((static_cast<uint64_t>(info.freeram) + info.bufferram) * info.mem_unit) >> 20;
}

uint64_t read_mem_total_mb(const fs::path& meminfo) {
  return meminfo_kib(meminfo, "MemTotal:").value_or(0) >> 10;
}

uint32_t gpu_class_score(std::string_view name) {
  struct Rule {
    std::array<std::string_view, 3> words;  // empty words match nothing
    uint32_t score;
  };
  // First rule that applies; the data-centre cards first, so "rtx 6000 ada" never reads as a
  // plain workstation card.
  static constexpr Rule kRules[] = {{{"h100", "h200"}, 140},
                                    {{"a100", "a800"}, 120},
                                    {{"l40", "rtx 6000 ada", "rtx 5000 ada"}, 105},
                                    {{"a6000", "rtx 3090", "rtx 4090"}, 100},
                                    {{"v100"}, 80},
                                    {{"rtx 4000", "rtx 3000"}, 65},
                                    {{"rtx 2000", "t4"}, 45}};
  const std::string lower = text::ascii_lower(name);
  for (const Rule& r : kRules)
    for (std::string_view w : r.words)
      if (!w.empty() && lower.find(w) != std::string::npos) return r.score;
  return 70;
}

}  // namespace sivo::lanes
