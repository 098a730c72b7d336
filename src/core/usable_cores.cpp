// The cores this process may use, from its affinity and its cgroup's cpu.max.
#include "core/usable_cores.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace sivo {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The unified hierarchy's path of this process: the "0::<path>" line of /proc/self/cgroup.
std::optional<std::string> unified_cgroup_path(const fs::path& self_cgroup) {
  const auto text = read_small_file(self_cgroup);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("0::")) return line.substr(3);
  return std::nullopt;
}

std::optional<unsigned long long> parse_count(std::string_view word) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// "max 100000" sets no limit; "<quota> <period>" allows quota/period cores, rounded up.
std::optional<unsigned> quota_of(const fs::path& cpu_max) {
  const auto text = read_small_file(cpu_max);
  if (!text) return std::nullopt;
  std::istringstream words(*text);
  std::string quota_word, period_word;
  if (!(words >> quota_word >> period_word) || quota_word == "max") return std::nullopt;
  const auto quota = parse_count(quota_word);
  const auto period = parse_count(period_word);
  if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
  const unsigned long long cores = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::clamp<unsigned long long>(cores, 1, 1u << 16));
}

}  // namespace

std::optional<unsigned> cgroup_core_quota(const CoreSources& sources) {
  const auto path = unified_cgroup_path(sources.self_cgroup);
  if (!path) return std::nullopt;
  // A quota set on any cgroup above this one holds this one too; the tightest wins.
  std::optional<unsigned> tightest;
  fs::path relative = fs::path(*path).relative_path();
  for (;;) {
    if (const auto quota = quota_of(sources.cgroup_root / relative / "cpu.max"))
      tightest = tightest ? std::min(*tightest, *quota) : *quota;
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
  return tightest;
}

std::optional<unsigned> affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<unsigned>(count);
}

unsigned usable_cores(const CoreSources& sources) {
  std::optional<unsigned> cores = affinity_cores();
  if (const auto quota = cgroup_core_quota(sources)) cores = cores ? std::min(*cores, *quota) : *quota;
  if (!cores) cores = std::thread::hardware_concurrency();
  return std::max(1u, *cores);
}

unsigned usable_cores_up_to(unsigned most, const CoreSources& sources) {
  return std::clamp(usable_cores(sources), 1u, std::max(most, 1u));
}

}  // namespace sivo
