#include "server/world_sense_sample.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "core/process.h"
#include "core/text.h"
#include "core/world_sense.h"
#include "lanes/loopback_socket.h"
#include "server/app_state.h"

namespace sivo::server {
namespace {

template <class T>
std::optional<T> number(std::string_view s) {
  s = text::trim(s);
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A tool's standard output, counted only when it started and ended with code 0.
std::optional<std::string> command_output(const WorldSenseSources& sources, std::string_view program,
                                          std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = std::string(program);
  spec.args = std::move(args);
  spec.time_limit = sources.tool_limit;
  if (sources.tool_path) spec.env["PATH"] = *sources.tool_path;
  spec.stdout_cap = 1 << 20;
  spec.stderr_cap = 4096;
  const auto ran = run_process(spec);
  if (!ran || ran->exit_code != 0 || ran->timed_out) return std::nullopt;
  return text::lossy_utf8(ran->out);
}

std::vector<std::string> comma_fields(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t comma = line.find(',', start);
    fields.emplace_back(
        text::trim(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fields;
}

std::optional<uint64_t> meminfo_value(std::string_view meminfo, std::string_view key) {
  for (std::string_view line : text::split_lines(meminfo)) {
    if (!line.starts_with(key)) continue;
    std::istringstream words{std::string(line)};
    std::string name;
    uint64_t value = 0;
    if (words >> name >> value) return value;
  }
  return std::nullopt;
}

std::optional<std::string> active_window(const WorldSenseSources& sources) {
  const auto id_out = command_output(sources, "xdotool", {"getactivewindow"});
  if (!id_out) return std::nullopt;
  const std::string id(text::trim(*id_out));
  if (id.empty()) return std::nullopt;
  std::string title;
  if (auto name = command_output(sources, "xdotool", {"getwindowname", id}))
    title = text::utf8_prefix_chars(text::trim(*name), 60);
  std::string klass;
  if (auto prop = command_output(sources, "xprop", {"-id", id, "WM_CLASS"})) {
    // WM_CLASS(STRING) = "instance", "Class": the class is the fourth piece between quotes.
    size_t piece = 0, start = 0;
    for (size_t quote; (quote = prop->find('"', start)) != std::string::npos; start = quote + 1, ++piece)
      if (piece == 3) {
        klass = prop->substr(start, quote - start);
        break;
      }
    if (piece == 3 && klass.empty() && start < prop->size()) klass = prop->substr(start);
  }
  if (!klass.empty()) return fmt::format("{}: {}", klass, title);
  if (!title.empty()) return title;
  return std::nullopt;
}

}  // namespace

std::optional<uint8_t> df_used_percent(std::string_view df_output) {
  const auto lines = text::split_lines(df_output);
  if (lines.size() < 2) return std::nullopt;
  std::string_view value = text::trim(lines[1]);
  while (value.ends_with('%')) value.remove_suffix(1);
  return number<uint8_t>(value);
}

std::optional<uint8_t> meminfo_used_percent(std::string_view meminfo) {
  const auto total = meminfo_value(meminfo, "MemTotal:");
  const auto available = meminfo_value(meminfo, "MemAvailable:");
  if (!total || !available || *total == 0 || *available > *total) return std::nullopt;
  return static_cast<uint8_t>((*total - *available) * 100 / *total);
}

std::optional<uint16_t> loadavg_percent(std::string_view loadavg, unsigned cpu_count) {
  std::istringstream words{std::string(loadavg)};
  std::string first;
  if (!(words >> first)) return std::nullopt;
  char* end = nullptr;
  const double load = std::strtod(first.c_str(), &end);
  if (end == first.c_str() || !std::isfinite(load)) return std::nullopt;
  const double percent = std::round(load / std::max(1u, cpu_count) * 100.0);
  return static_cast<uint16_t>(std::clamp(percent, 0.0, 65535.0));
}

std::vector<GpuLoad> nvidia_gpu_loads(std::string_view output) {
  std::vector<GpuLoad> gpus;
  for (std::string_view line : text::split_lines(output)) {
    const auto f = comma_fields(line);
    if (f.size() != 4) continue;
    const auto index = number<uint32_t>(f[0]);
    const auto util = number<uint32_t>(f[1]);
    const auto used = number<uint64_t>(f[2]);
    const auto total = number<uint64_t>(f[3]);
    if (index && util && used && total) gpus.push_back(GpuLoad{*index, *util, *used, *total, std::nullopt});
  }
  return gpus;
}

void mark_gpu_neighbours(std::vector<GpuLoad>& gpus, std::string_view compute_apps_output,
                         std::string_view gpu_uuids_output, int64_t own_pid) {
  for (std::string_view line : text::split_lines(compute_apps_output)) {
    const auto app = comma_fields(line);
    if (app.size() < 4) continue;
    if (number<int64_t>(app[1]) == own_pid) continue;
    const size_t slash = app[2].rfind('/');
    const std::string name = slash == std::string::npos ? app[2] : app[2].substr(slash + 1);
    if (name.find("llama-server") != std::string::npos || name.find("sd-server") != std::string::npos)
      continue;
    std::optional<uint32_t> index;
    for (std::string_view gpu_line : text::split_lines(gpu_uuids_output)) {
      const auto gpu = comma_fields(gpu_line);
      if (gpu.size() >= 2 && gpu[1] == app[0]) index = number<uint32_t>(gpu[0]);
    }
    const auto used = number<uint64_t>(app[3]);
    if (!index || !used) continue;
    for (auto& load : gpus)
      if (load.index == *index) load.shared_with = fmt::format("{} ({}MB)", name, *used);
  }
}

TriState locked_hint(std::optional<std::string_view> output) {
  if (!output) return TriState::unknown;
  for (std::string_view line : text::split_lines(*output)) {
    if (!line.starts_with("LockedHint=")) continue;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    return line.ends_with("yes") ? TriState::yes : TriState::no;
  }
  return TriState::unknown;
}

TriState microphone_live_from(std::optional<std::string_view> output) {
  if (!output || output->empty()) return TriState::unknown;
  if (output->find("Stream/Input/Audio") == std::string_view::npos) return TriState::no;
  return output->find("\"state\": \"running\"") != std::string_view::npos ? TriState::yes : TriState::no;
}

std::optional<float> memory_pressure_avg10(std::string_view pressure) {
  for (std::string_view line : text::split_lines(pressure)) {
    if (!line.starts_with("some")) continue;
    std::istringstream words{std::string(line)};
    for (std::string word; words >> word;)
      if (word.starts_with("avg10=")) {
        char* end = nullptr;
        const float value = std::strtof(word.c_str() + 6, &end);
        if (end == word.c_str() + 6) return std::nullopt;
        return value;
      }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> device_situation_line(const AppState& state) {
  return device_situation_line(state.world_sense_summary);
}

std::optional<std::string> device_situation_line(const Guarded<std::optional<std::string>>& kept) {
  if (auto summary = kept.snapshot()) return summary;
  return summarize_world_sense("/proc", "/sys");
}

bool person_unavailable(const WorldSenseSample& sample) {
  return sample.session_locked == TriState::yes || sample.microphone_live == TriState::yes;
}

WorldSenseSample sample_world_sense(uint8_t battery_saver, uint8_t hot, uint8_t plugged,
                                    const WorldSenseSources& sources) {
  WorldSenseSample s;
  s.battery_saver = battery_saver;
  s.hot = hot;
  s.plugged = plugged;
  s.unix_time = sources.unix_time;
  const auto hour = command_output(sources, "date", {"+%H"});
  const auto local_hour = hour ? number<uint8_t>(*hour) : std::nullopt;
  s.hour = local_hour ? *local_hour : static_cast<uint8_t>((s.unix_time / 3600) % 24);
  if (auto df = command_output(sources, "df", {"--output=pcent", sources.disk.string()}))
    s.disk_used_percent = df_used_percent(*df);
  if (auto meminfo = read_file(sources.proc / "meminfo"))
    s.memory_used_percent = meminfo_used_percent(*meminfo);
  if (auto loadavg = read_file(sources.proc / "loadavg"))
    s.load_percent = loadavg_percent(*loadavg, sources.cpu_count);
  if (auto gpus = command_output(
          sources, "nvidia-smi",
          {"--query-gpu=index,utilization.gpu,memory.used,memory.total", "--format=csv,noheader,nounits"})) {
    s.gpus = nvidia_gpu_loads(*gpus);
    const auto apps = command_output(
        sources, "nvidia-smi",
        {"--query-compute-apps=gpu_uuid,pid,process_name,used_memory", "--format=csv,noheader,nounits"});
    const auto uuids =
        command_output(sources, "nvidia-smi", {"--query-gpu=index,uuid", "--format=csv,noheader"});
    if (apps && uuids) mark_gpu_neighbours(s.gpus, *apps, *uuids, ::getpid());
  }
  if (auto idle = command_output(sources, "xprintidle", {}))
    if (auto ms = number<uint64_t>(*idle)) s.idle_seconds = *ms / 1000;
  if (auto journal = command_output(
          sources, "journalctl",
          {"-u", "sivora-app.service", "--no-pager", "--since", "-180 seconds", "-p", "err", "-q"}))
    s.recent_error_count = static_cast<uint32_t>(text::split_lines(*journal).size());
  for (uint16_t port : sources.service_ports)
    if (lanes::LoopbackSocket::connect(port, std::chrono::milliseconds(300)))
      s.open_service_ports.push_back(port);
  s.active_window = active_window(sources);
  const auto lock = command_output(sources, "loginctl", {"show-session", "auto", "-p", "LockedHint"});
  s.session_locked = locked_hint(lock ? std::optional<std::string_view>(*lock) : std::nullopt);
  const auto dump = command_output(sources, "pw-dump", {});
  s.microphone_live = microphone_live_from(dump ? std::optional<std::string_view>(*dump) : std::nullopt);
  if (auto pressure = read_file(sources.proc / "pressure" / "memory"))
    s.memory_pressure_avg10 = memory_pressure_avg10(*pressure);
  return s;
}

}  // namespace sivo::server
