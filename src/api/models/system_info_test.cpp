// The system facts: memory figures from a meminfo file, processor use between two /proc/stat
// readings, the request statistics' order and cut, and the python facts of the answer.
#include "api/models/system_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;
using sivo::testing::TempDir;

TEST(SystemFacts, MemoryFromMeminfo) {
  TempDir dir;
  struct Case {
    const char* text;
    uint64_t total, available, used;
  };
  const Case cases[] = {
      {"MemTotal:       3071 kB\nMemFree: 1024 kB\nMemAvailable:   2048 kB\n", 2, 2, 0},
      {"MemTotal: 8388608 kB\nMemAvailable: 2097152 kB\nMemTotal: 1 kB\n", 8192, 2048, 6144},
      // Nothing readable: one MB each, never zero.
      {"", 1, 1, 0},
      {"MemTotal: lots\n", 1, 1, 0},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("meminfo", c.text);
    const SystemMemory m = read_system_memory(path);
    EXPECT_EQ(m.total_mb, c.total) << c.text;
    EXPECT_EQ(m.available_mb, c.available) << c.text;
    EXPECT_EQ(m.used_mb, c.used) << c.text;
  }
  // Without MemAvailable the answer still adds up: available plus used is the total.
  const SystemMemory no_available = read_system_memory(dir.write("meminfo", "MemTotal: 1073741824 kB\n"));
  EXPECT_EQ(no_available.total_mb, 1048576u);
  EXPECT_EQ(no_available.available_mb + no_available.used_mb, no_available.total_mb);
}

TEST(SystemFacts, ProcessorUseBetweenReadings) {
  // 376 busy jiffies of 1000 (user+nice+system+irq+softirq+steal), idle and iowait the rest.
  const char* before = "cpu  100 0 100 1000 0 0 0 0 0 0\ncpu0 1 1 1 1\n";
  const char* after = "cpu  300 6 250 1600 24 10 10 0 0 0\n";
  EXPECT_EQ(cpu_percent_between(before, after), 38);
  EXPECT_EQ(cpu_percent_between(before, before), std::nullopt);
  EXPECT_EQ(cpu_percent_between("intr 1 2", after), std::nullopt);
  EXPECT_EQ(cpu_percent_between("cpu  0 0 0 0\n", "cpu  500 0 0 0\n"), 100);
  EXPECT_GE(logical_cpu_count(), 1u);
}

TEST(SystemFacts, RequestTotalsOrderAndCut) {
  server::RouteLatencyStats::Snapshot stats;
  const auto start = std::chrono::steady_clock::now();
  stats.started = start;
  for (int i = 0; i < 60; ++i)
    stats.routes["GET /r" + std::to_string(100 + i)] = {.count = 2, .logged = 1, .errors = 0,
                                                         .total_ms = static_cast<uint64_t>(i), .max_ms = 1};
  stats.routes["GET /b"] = {.count = 5, .logged = 0, .errors = 1, .total_ms = 500, .max_ms = 9};
  stats.routes["GET /a"] = {.count = 5, .logged = 0, .errors = 0, .total_ms = 500, .max_ms = 9};
  stats.routes["GET /c"] = {.count = 7, .logged = 0, .errors = 0, .total_ms = 500, .max_ms = 9};
  const json t = request_totals_json(stats, start + std::chrono::seconds(42));
  ASSERT_EQ(t["routes"].size(), 50u);
  EXPECT_EQ(t["routes_omitted"], 13);
  EXPECT_EQ(t["requests"], 60 * 2 + 17);
  EXPECT_EQ(t["logged"], 60);
  EXPECT_EQ(t["total_ms"], 1500 + 59 * 60 / 2);
  EXPECT_EQ(t["window_secs"], 42);
  EXPECT_EQ(t["routes"][0]["route"], "GET /c");  // equal time: more requests first
  EXPECT_EQ(t["routes"][1]["route"], "GET /a");  // equal count too: route text
  EXPECT_EQ(t["routes"][2]["route"], "GET /b");
  EXPECT_EQ(t["routes"][3]["route"], "GET /r159");
  EXPECT_EQ(t["routes"][2], (json{{"count", 5}, {"errors", 1}, {"logged", 0}, {"max_ms", 9}, {"route", "GET /b"},
                                  {"total_ms", 500}}));
}

TEST(SystemFacts, AnswerFields) {
  SystemInfoInputs in;
  in.gpus = {{.name = "NVIDIA A", .compute_capability = "8.9", .vendor = "nvidia", .vram_total_mb = 24576,
              .vram_used_mb = 1000, .vram_free_mb = 23576, .index = 0, .utilization_pct = 3}};
  in.memory = {.total_mb = 8192, .available_mb = 2048, .used_mb = 6144};
  in.cpu_cores = 8;
  in.device_id = "dev";
  in.device_name = "box";
  in.uptime_secs = 5;
  in.python_on_path = false;  // removed from PATH after the first check passed
  in.request_totals = json::object();
  const json a = system_info_answer(in);
  EXPECT_EQ(a["python"], (json{{"available", false}, {"embedded", false}, {"error", nullptr}, {"working", true}}));
  EXPECT_EQ(a["gpus"][0], (json{{"compute_capability", "8.9"}, {"index", 0}, {"name", "NVIDIA A"},
                                {"utilization_pct", 3}, {"vendor", "nvidia"}, {"vram_free_mb", 23576},
                                {"vram_total_mb", 24576}}));
  EXPECT_EQ(a["free_ram_mb"], 2048);
  EXPECT_EQ(a["used_memory_mb"], 6144);
  in.python_unavailable = "no interpreter on this platform";
  EXPECT_EQ(system_info_answer(in)["python"]["working"], false);
  EXPECT_EQ(system_info_answer(in)["python"]["error"], "no interpreter on this platform");
}

// The network figures of the swarm panel: rates over the time since the previous sample, the
// loopback, container and bridge interfaces left out, a counter that went backwards adding nothing.
TEST(SwarmSystemSnapshot, NetworkRatesCoverTheTimeSinceThePreviousSample) {
  const std::string header =
      "Inter-|   Receive                            |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes packets\n";
  auto dev = [&](uint64_t eth_rx, uint64_t eth_tx, uint64_t wlan_rx) {
    return header + "    lo: 9000 1 0 0 0 0 0 0 9000 1 0 0 0 0 0 0\n" +
           "  eth0: " + std::to_string(eth_rx) + " 5 0 0 0 0 0 0 " + std::to_string(eth_tx) +
           " 5 0 0 0 0 0 0\n" + "wlan0:" + std::to_string(wlan_rx) +
           " 1 0 0 0 0 0 0 10 1 0 0 0 0 0 0\n" + "docker0: 777 1 0 0 0 0 0 0 777 1 0 0 0 0 0 0\n" +
           "br-1a2b: 555 1 0 0 0 0 0 0 555 1 0 0 0 0 0 0\n" + "short: 1 2 3\n";
  };
  const auto first = parse_net_dev(dev(1000, 50, 400));
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[2].name, "wlan0");
  EXPECT_EQ(first[2].rx, 400u);
  EXPECT_EQ(first[1].tx, 50u);

  NetworkTracker tracker;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(network_rates(tracker, first, t0),
            (nlohmann::json{{"rx_per_sec", 0}, {"rx_total", 1400}, {"tx_per_sec", 0}, {"tx_total", 60}}));
  // Ten seconds later a million bytes more came in on eth0; wlan0's counter went backwards.
  const auto later = network_rates(tracker, parse_net_dev(dev(1'001'000, 2050, 100)), t0 + std::chrono::seconds(10));
  EXPECT_EQ(later, (nlohmann::json{{"rx_per_sec", 100000}, {"rx_total", 1'001'100}, {"tx_per_sec", 200},
                                   {"tx_total", 2060}}));
  NetworkTracker only_local;
  EXPECT_TRUE(network_rates(only_local,
                            parse_net_dev(header + "lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
                                                   "br-1a2b: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"),
                            t0)
                  .is_null());
  EXPECT_EQ(uptime_text(3725), "1h 2m");
  EXPECT_EQ(uptime_text(0), "0h 0m");
  EXPECT_EQ(uptime_text(7500), "2h 5m");
}

}  // namespace
}  // namespace sivo::api::models
