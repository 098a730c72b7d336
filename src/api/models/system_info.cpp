#include "api/models/system_info.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/common/route_deps.h"
#include "api/models/lane_status.h"
#include "api/models/off_io.h"
#include "api/models/setup_recommendation.h"
#include "api/models/sivolith_registry.h"
#include "core/json.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "core/whole_file.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string slurp_text(const fs::path& p) { return read_whole_file(p).value_or(std::string()); }

// (busy, total) jiffies of the first "cpu " line of /proc/stat.
std::optional<std::pair<uint64_t, uint64_t>> cpu_jiffies(std::string_view stat) {
  for (std::string_view line : text::split_lines(stat)) {
    if (!line.starts_with("cpu ")) continue;
    std::istringstream in{std::string(line.substr(4))};
    std::vector<uint64_t> fields;
    uint64_t v = 0;
    while (in >> v) fields.push_back(v);
    if (fields.size() < 4) return std::nullopt;
    uint64_t total = 0;
    for (size_t i = 0; i < fields.size() && i < 8; ++i) total += fields[i];  // guest time is in user
    const uint64_t idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);   // idle + iowait
    return std::make_pair(total - idle, total);
  }
  return std::nullopt;
}

json gpu_json(const lanes::GpuInventoryEntry& g) {
  return {{"compute_capability", g.compute_capability},
          {"index", g.index},
          {"name", g.name},
          {"utilization_pct", g.utilization_pct},
          {"vendor", g.vendor},
          {"vram_free_mb", g.vram_free_mb},
          {"vram_total_mb", g.vram_total_mb}};
}

int64_t uptime_secs_of(const ModelsDeps& deps) {
  if (deps.start_time_ms <= 0) return 0;
  const int64_t now_ms = unix_millis(deps.lanes.clock->system_now());
  return std::max<int64_t>(0, (now_ms - deps.start_time_ms) / 1000);
}

}  // namespace

std::optional<std::string> python_unavailable_reason() {
  static std::once_flag once;
  static std::optional<std::string> reason;
  std::call_once(once, [] {
    if (!is_python_on_path()) reason = "no interpreter on this platform";
  });
  return reason;
}

json request_totals_json(const server::RouteLatencyStats::Snapshot& stats,
                         std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<std::string, server::RouteStats>> routes(stats.routes.begin(), stats.routes.end());
  std::sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) {
    if (a.second.total_ms != b.second.total_ms) return a.second.total_ms > b.second.total_ms;
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    return a.first < b.first;
  });
  uint64_t logged = 0, requests = 0, total_ms = 0;
  json listed = json::array();
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& [route, s] = routes[i];
    logged += s.logged;
    requests += s.count;
    total_ms += s.total_ms;
    if (i < 50)
      listed.push_back({{"count", s.count},
                        {"errors", s.errors},
                        {"logged", s.logged},
                        {"max_ms", s.max_ms},
                        {"route", route},
                        {"total_ms", s.total_ms}});
  }
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(now - stats.started).count();
  return {{"logged", logged},
          {"requests", requests},
          {"routes", std::move(listed)},
          {"routes_omitted", routes.size() > 50 ? routes.size() - 50 : 0},
          {"total_ms", total_ms},
          {"window_secs", std::max<int64_t>(0, window)}};
}

SystemMemory read_system_memory(const fs::path& meminfo) {
  SystemMemory m;
  const uint64_t total = lanes::read_mem_total_mb(meminfo);
  const auto available = lanes::meminfo_available_mb(meminfo);
  m.total_mb = std::max<uint64_t>(total, 1);
  // Without MemAvailable, the kernel's free and buffer memory stand for what is available.
  uint64_t avail = 0;
  if (available) {
    avail = *available;
  } else if (struct sysinfo info{}; ::sysinfo(&info) == 0) {
    avail = ((static_cast<uint64_t>(info.freeram) + info.bufferram) * info.mem_unit) >> 20;
  }
  m.used_mb = total > avail ? total - avail : 0;
  m.available_mb = available ? *available : (m.total_mb > m.used_mb ? m.total_mb - m.used_mb : 0);
  if (m.available_mb == 0) m.available_mb = 1;
  return m;
}

uint64_t logical_cpu_count(const fs::path& cpuinfo) {
  if (const unsigned n = std::thread::hardware_concurrency(); n > 0) return n;
  uint64_t count = 0;
  for (std::string_view line : text::split_lines(slurp_text(cpuinfo))) {
    const size_t start = line.find_first_not_of(" \t");
    if (start != std::string_view::npos && line.substr(start).starts_with("processor")) ++count;
  }
  return std::max<uint64_t>(count, 1);
}

std::optional<int> cpu_percent_between(std::string_view stat_before, std::string_view stat_after) {
  const auto a = cpu_jiffies(stat_before), b = cpu_jiffies(stat_after);
  if (!a || !b || b->second <= a->second) return std::nullopt;
  const double busy = static_cast<double>(b->first >= a->first ? b->first - a->first : 0);
  const double pct = 100.0 * busy / static_cast<double>(b->second - a->second);
  return std::clamp(static_cast<int>(std::lround(pct)), 0, 100);
}

json system_info_answer(const SystemInfoInputs& in) {
  json gpus = json::array();
  for (const auto& g : in.gpus) gpus.push_back(gpu_json(g));
  return {{"arch", "x86_64"},
          {"available_memory_mb", in.memory.available_mb},
          {"cpu_cores", in.cpu_cores},
          {"device_id", in.device_id},
          {"device_name", in.device_name},
          {"free_ram_mb", in.memory.available_mb},
          {"gpus", std::move(gpus)},
          {"os", "linux"},
          {"python",
           {{"available", in.python_on_path},
            {"embedded", false},
            {"error", in.python_unavailable ? json(*in.python_unavailable) : json(nullptr)},
            {"working", !in.python_unavailable}}},
          {"request_totals", in.request_totals},
          {"sivolith_candidates", in.sivolith_candidates},
          {"smart_defaults", in.smart_defaults},
          {"total_memory_mb", in.memory.total_mb},
          {"uptime_secs", in.uptime_secs},
          {"used_memory_mb", in.memory.used_mb}};
}

namespace {

boost::asio::awaitable<http::Response> get_system_info(http::Request&, const ModelsDeps& deps) {
  // The GPU probe, /proc, the registry file and the model folders are blocking reads.
  auto read = [cache = deps.lanes.gpu_inventory, find = model_file_finder(deps)] {
    SystemInfoInputs in;
    if (cache) in.gpus = cache->read();
    in.memory = read_system_memory();
    in.cpu_cores = logical_cpu_count();
    in.python_on_path = is_python_on_path();
    in.python_unavailable = python_unavailable_reason();
    in.smart_defaults = setup_recommendation_for_this_machine(find, in.memory.total_mb, in.gpus);
    in.sivolith_candidates = sivolith_candidate_status(false, find);
    return in;
  };
  SystemInfoInputs fallback;
  SystemInfoInputs in = co_await off_io(deps.lanes.blocking_pool, std::move(read), std::move(fallback));
  in.device_id = deps.device_id ? *deps.device_id : "";
  in.device_name = deps.device_name ? *deps.device_name : "";
  in.uptime_secs = uptime_secs_of(deps);
  in.request_totals =
      request_totals_json(server::route_latency_stats().snapshot(), deps.lanes.clock->steady_now());
  co_return http::Response::json(200, dump_json(system_info_answer(in)));
}

boost::asio::awaitable<http::Response> get_system_status(http::Request&, const ModelsDeps& deps) {
  const std::string before = slurp_text("/proc/stat");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await timer.async_wait(boost::asio::use_awaitable);
  const std::string after = slurp_text("/proc/stat");
  const auto pct = cpu_percent_between(before, after);
  const SystemMemory memory = read_system_memory();
  const json status{{"arch", "x86_64"},
                    {"available_ram_mb", memory.available_mb},
                    {"cpu_count", logical_cpu_count()},
                    {"cpu_percent", pct ? json(*pct) : json(nullptr)},
                    {"disk_free_mb", 0},
                    {"disk_total_mb", 0},
                    {"hostname", deps.device_name ? *deps.device_name : ""},
                    {"platform", "linux"},
                    {"toolchain_version", ""},
                    {"total_ram_mb", memory.total_mb},
                    {"uptime_seconds", uptime_secs_of(deps)}};
  co_return http::Response::json(200, dump_json(status));
}

}  // namespace

std::vector<InterfaceBytes> parse_net_dev(std::string_view text) {
  std::vector<InterfaceBytes> out;
  for (std::string_view line : text::split_lines(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    InterfaceBytes entry;
    entry.name = std::string(text::trim(line.substr(0, colon)));
    std::vector<uint64_t> numbers;
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty()) {
      const size_t start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
      uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, value);
      if (ec != std::errc() || ptr != rest.data() + end) break;
      numbers.push_back(value);
      rest.remove_prefix(end);
    }
    // Received bytes first, sent bytes ninth.
    if (entry.name.empty() || numbers.size() < 9) continue;
    entry.rx = numbers[0];
    entry.tx = numbers[8];
    out.push_back(std::move(entry));
  }
  return out;
}

json network_rates(NetworkTracker& tracker, const std::vector<InterfaceBytes>& now_counters,
                   std::chrono::steady_clock::time_point now) {
  const double seconds =
      std::max(tracker.at ? std::chrono::duration<double>(now - *tracker.at).count() : 0.0, 0.001);
  uint64_t rx = 0, tx = 0, rx_total = 0, tx_total = 0;
  size_t counted = 0;
  std::map<std::string, std::pair<uint64_t, uint64_t>> next;
  for (const InterfaceBytes& i : now_counters) {
    next[i.name] = {i.rx, i.tx};
    if (i.name == "lo" || i.name.starts_with("docker") || i.name.starts_with("br-")) continue;
    ++counted;
    rx_total += i.rx;
    tx_total += i.tx;
    if (auto before = tracker.last.find(i.name); before != tracker.last.end()) {
      rx += i.rx > before->second.first ? i.rx - before->second.first : 0;
      tx += i.tx > before->second.second ? i.tx - before->second.second : 0;
    }
  }
  tracker.last = std::move(next);
  tracker.at = now;
  if (counted == 0) return nullptr;
  return json{{"rx_per_sec", std::llround(static_cast<double>(rx) / seconds)},
              {"tx_per_sec", std::llround(static_cast<double>(tx) / seconds)},
              {"rx_total", rx_total},
              {"tx_total", tx_total}};
}

std::string uptime_text(int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  return std::to_string(seconds / 3600) + "h " + std::to_string(seconds % 3600 / 60) + "m";
}

namespace {

// The process-wide network sample the snapshots measure their rates from.
server::Guarded<NetworkTracker>& network_tracker() {
  static server::Guarded<NetworkTracker> tracker;
  return tracker;
}

boost::asio::awaitable<http::Response> get_swarm_system(http::Request&, const ModelsDeps& deps) {
  const std::string before = slurp_text("/proc/stat");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await timer.async_wait(boost::asio::use_awaitable);
  const auto cpu = cpu_percent_between(before, slurp_text("/proc/stat"));
  const bool llama = co_await lane_health_off_io(deps.lanes, deps.lanes.main_lane_port);
  auto ask_ollama = [client = deps.lanes.http_client, ports = deps.ollama_ports] {
    if (!client || ports.empty()) return false;
    HttpRequest tags;
    tags.url = "http://127.0.0.1:" + std::to_string(ports.front()) + "/api/tags";
    tags.no_proxy = true;
    tags.total_timeout = std::chrono::seconds(2);
    return client->fetch_ok(std::move(tags)).has_value();
  };
  const bool ollama = co_await off_io(deps.lanes.blocking_pool, std::move(ask_ollama), false);
  const SystemMemory memory = read_system_memory();
  const json network = network_tracker().write([&deps](NetworkTracker& tracker) {
    return network_rates(tracker, parse_net_dev(slurp_text("/proc/net/dev")), deps.lanes.clock->steady_now());
  });
  const uint64_t total = memory.total_mb;
  const json snapshot{{"cpu_percent", cpu ? json(std::clamp(*cpu, 0, 100)) : json(nullptr)},
                      {"sivo_cpu_percent", nullptr},
                      {"gpu_percent", nullptr},
                      {"network", network},
                      {"ram_percent", total == 0 ? 0 : std::min<uint64_t>(memory.used_mb * 100 / total, 100)},
                      {"ram_used_mb", memory.used_mb},
                      {"ram_total_mb", total},
                      {"disk_percent", 0},
                      {"disk_used_gb", 0},
                      {"disk_total_gb", 0},
                      {"uptime_str", uptime_text(uptime_secs_of(deps))},
                      {"services", {{"app_server", true}, {"llama_server", llama}, {"ollama", ollama}}}};
  co_return http::Response::json(200, dump_json(snapshot));
}

}  // namespace

server::RouteTable system_info_routes(const std::shared_ptr<const ModelsDeps>& deps) {
  // Facts of the host (its figures, its servers, what the node has served) are the owner's: no
  // other account of the device, and nobody on the network or behind a tunnel, reads them.
  return {// The swarm page's system panel: figures of the machine and which servers answer.
          {.method = "GET",
           .path = "/api/swarm/system",
           .aliases = {"/swarm/system"},
           .handler = common::with_deps(deps, get_swarm_system),
           .access = server::RouteAccess::owner},
          {.method = "GET",
           .path = "/api/system/info",
           .handler = common::with_deps(deps, get_system_info),
           .access = server::RouteAccess::owner},
          {.method = "GET",
           .path = "/api/system",
           .aliases = {"/system/info"},
           .handler = common::with_deps(deps, get_system_status),
           .access = server::RouteAccess::owner}};
}

}  // namespace sivo::api::models
