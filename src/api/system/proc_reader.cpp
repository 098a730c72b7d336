#include "api/system/proc_reader.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace sivo::api::system {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<uint64_t> meminfo_kib(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    uint64_t v = 0;
    if (std::from_chars(line.data(), line.data() + line.size(), v).ec != std::errc{}) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MachineSample> read_machine_sample(const fs::path& proc) {
  const auto stat = read_text(proc / "stat");
  if (!stat) return std::nullopt;
  MachineSample m;
  std::istringstream lines(*stat);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("cpu")) continue;
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    if (label == "cpu") {
      uint64_t v = 0;
      for (int i = 0; fields >> v; ++i) {
        // user nice system idle iowait irq softirq steal (guest time is inside user already)
        if (i >= 8) break;
        m.total_ticks += v;
        if (i == 3 || i == 4) m.idle_ticks += v;
      }
    } else {
      ++m.cpu_count;
    }
  }
  if (const auto info = read_text(proc / "meminfo")) {
    m.mem_total_bytes = meminfo_kib(*info, "MemTotal").value_or(0) * 1024;
    m.mem_available_bytes = meminfo_kib(*info, "MemAvailable").value_or(0) * 1024;
  }
  return m;
}

uint32_t reported_cpu_count(const std::optional<MachineSample>& sample) {
  if (sample && sample->cpu_count > 0) return sample->cpu_count;
  return std::thread::hardware_concurrency();
}

std::optional<ProcessSample> parse_process_stat(std::string_view text, uint64_t page_size) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessSample p;
  std::string_view head = text.substr(0, open);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  if (std::from_chars(head.data(), head.data() + head.size(), p.pid).ec != std::errc{}) return std::nullopt;
  p.name = std::string(text.substr(open + 1, close - open - 1));
  // After the name: field 3 (state) onwards, blank separated.
  std::istringstream rest{std::string(text.substr(close + 1))};
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  // fields[0] is field 3; utime is field 14, stime 15, rss 24.
  if (fields.size() < 22 || fields[0].size() != 1) return std::nullopt;
  p.state = fields[0][0];
  auto number = [&](size_t field) -> std::optional<uint64_t> {
    const std::string& f = fields[field - 3];
    uint64_t v = 0;
    if (std::from_chars(f.data(), f.data() + f.size(), v).ec != std::errc{}) return std::nullopt;
    return v;
  };
  const auto utime = number(14), stime = number(15), rss = number(24);
  if (!utime || !stime || !rss) return std::nullopt;
  p.cpu_ticks = *utime + *stime;
  p.rss_bytes = *rss * page_size;
  return p;
}

std::vector<ProcessSample> read_process_table(const fs::path& proc) {
  std::vector<ProcessSample> out;
  const long page = ::sysconf(_SC_PAGESIZE);
  const uint64_t page_size = page > 0 ? static_cast<uint64_t>(page) : 4096;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_text(it->path() / "stat");
    if (!stat) continue;
    auto sample = parse_process_stat(*stat, page_size);
    if (!sample) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec) sample->exe = exe.string();
    out.push_back(std::move(*sample));
  }
  return out;
}

std::string process_state_name(char state) {
  switch (state) {
    case 'R':
      return "Run";
    case 'S':
      return "Sleep";
    case 'D':
      return "UninterruptibleDiskSleep";
    case 'Z':
      return "Zombie";
    case 'T':
      return "Stop";
    case 't':
      return "Tracing";
    case 'X':
    case 'x':
      return "Dead";
    case 'K':
      return "Wakekill";
    case 'W':
      return "Waking";
    case 'P':
      return "Parked";
    case 'I':
      return "Idle";
    default:
      return std::string("Unknown(") + state + ")";
  }
}

std::optional<uint32_t> machine_busy_percent(const MachineSample& before, const MachineSample& after) {
  if (after.cpu_count == 0 || after.total_ticks <= before.total_ticks) return std::nullopt;
  const double total = static_cast<double>(after.total_ticks - before.total_ticks);
  const double idle =
      after.idle_ticks >= before.idle_ticks ? static_cast<double>(after.idle_ticks - before.idle_ticks) : 0.0;
  const double busy = std::clamp((total - idle) / total * 100.0, 0.0, 100.0);
  return static_cast<uint32_t>(std::lround(busy));
}

double process_cpu_percent(uint64_t ticks_before, uint64_t ticks_after, const MachineSample& before,
                           const MachineSample& after) {
  if (after.total_ticks <= before.total_ticks || ticks_after < ticks_before || after.cpu_count == 0)
    return 0.0;
  const double machine = static_cast<double>(after.total_ticks - before.total_ticks);
  return static_cast<double>(ticks_after - ticks_before) / machine * 100.0 * after.cpu_count;
}

}  // namespace sivo::api::system
