// Lane figures with the real engine and the tiny model, through the lane supervisor as the node
// uses it: the time from a lane's launch to its first 200 from /health and to the first streamed
// token of a completion, over a few runs; then the resident memory of this process (the
// supervisor's side) and of the engines while two lanes run. One JSON line per figure.
//   sivo_lane_start_bench <llama-server> <tiny model> [runs]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_supervisor.h"
#include "lanes/loopback_socket.h"
#include "lanes/testing/lane_test_ports.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sivo::lanes::LaneSupervisor;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long rss_kib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool wait_health(const sivo::lanes::LaneApiKeys& keys, uint16_t port, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (sivo::lanes::probe_lane_health(keys, port)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Sends a streamed completion and returns when the first event with text arrives.
bool first_streamed_token(const sivo::lanes::LaneApiKeys& keys, uint16_t port) {
  auto sock = sivo::lanes::LoopbackSocket::connect(port, 2000ms);
  if (!sock) return false;
  sock->set_read_timeout(60s);
  const std::string body = R"({"prompt":"user: hello\n","n_predict":8,"stream":true,"cache_prompt":false})";
  const std::string head = sivo::lanes::probe_request(
      "POST", "/completion", "HTTP/1.1", port, keys.key(port),
      fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n",
                  body.size()));
  if (!sock->write_all(head + body)) return false;
  std::string got;
  while (auto chunk = sock->read_some(4096)) {
    if (chunk->empty()) return false;
    got += *chunk;
    if (got.find("data: {") != std::string::npos && got.find("\"content\":\"") != std::string::npos)
      return true;
  }
  return false;
}

sivo::lanes::LaneLaunchRequest lane_request(const std::string& name, uint16_t port) {
  sivo::lanes::LaneLaunchRequest r;
  r.lane_name = name;
  r.model = "tiny-llama.gguf";
  r.port = port;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <llama-server> <tiny model> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 3 ? std::max(1, std::stoi(argv[3])) : 5;
  sivo::testing::TempDir dir;
  fs::create_directories(dir.path() / "models");
  fs::copy_file(argv[2], dir.path() / "models" / "tiny-llama.gguf");
  sivo::MapEnv env{{"SIVO_LLAMA_SERVER_BIN", argv[1]}};
  auto db = sivo::db::Database::open((dir.path() / "sivora.db").string());
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().message.c_str());
    return 1;
  }
  sivo::lanes::LaneConfig config;
  config.data_dir = dir.path();
  config.database = *db;
  config.env = &env;
  sivo::lanes::FolderContext folders;
  folders.data_dir = dir.path();
  config.folders = folders;
  config.detect_gpus = [] { return std::vector<sivo::lanes::GpuInfo>{}; };
  // The supervisor's own log lines would drown the figures.
  sivo::log::Capture quiet;
  LaneSupervisor lanes(std::move(config));

  std::vector<double> ready_ms, token_ms;
  for (int i = 0; i < runs; ++i) {
    const uint16_t port = sivo::lanes::test_ports::quiet_free_port();
    const auto start = Clock::now();
    auto launched = lanes.launch_llama_lane(lane_request("main", port));
    if (!launched || !wait_health(lanes.runtime().api_keys, port, 120s)) {
      std::fprintf(stderr, "lane did not start: %s\n",
                   launched ? "no health" : launched.error().message.c_str());
      return 1;
    }
    ready_ms.push_back(ms_since(start));
    if (!first_streamed_token(lanes.runtime().api_keys, port)) {
      std::fprintf(stderr, "no token from the lane\n");
      return 1;
    }
    token_ms.push_back(ms_since(start));
    lanes.stop_lane_on_port(port);
  }
  auto summary = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return nlohmann::json{{"min", v.front()}, {"median", v[v.size() / 2]}, {"max", v.back()}};
  };
  std::printf("%s\n",
              nlohmann::json{{"figure", "lane_start_to_ready_ms"}, {"runs", runs}, {"ms", summary(ready_ms)}}
                  .dump()
                  .c_str());
  std::printf(
      "%s\n",
      nlohmann::json{{"figure", "lane_start_to_first_token_ms"}, {"runs", runs}, {"ms", summary(token_ms)}}
          .dump()
          .c_str());

  const long before = rss_kib("self");
  const uint16_t a = sivo::lanes::test_ports::quiet_free_port();
  const uint16_t b = sivo::lanes::test_ports::quiet_free_port();
  if (!lanes.launch_llama_lane(lane_request("main", a)) ||
      !lanes.launch_llama_lane(lane_request("helper", b)) ||
      !wait_health(lanes.runtime().api_keys, a, 120s) || !wait_health(lanes.runtime().api_keys, b, 120s) ||
      !first_streamed_token(lanes.runtime().api_keys, a) ||
      !first_streamed_token(lanes.runtime().api_keys, b)) {
    std::fprintf(stderr, "two lanes did not start\n");
    return 1;
  }
  long engines = 0;
  for (const auto& s : lanes.lane_statuses())
    if (s.pid) engines += rss_kib(std::to_string(*s.pid));
  std::printf("%s\n", nlohmann::json{{"figure", "rss_with_two_lanes_kib"},
                                     {"sivora_side", rss_kib("self")},
                                     {"sivora_side_before_lanes", before},
                                     {"engines_total", engines}}
                          .dump()
                          .c_str());
  lanes.shutdown();
  return 0;
}
