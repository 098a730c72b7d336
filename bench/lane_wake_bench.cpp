// Lane figures through the built node with the real engine and the tiny model, the way a user
// meets them:
//   - GET /v1/models through the node against the same request straight to the main lane
//     (p50 and p90 over fresh connections);
//   - a plain launch (the owner's engine restart, with a chat turn sent at once) to the turn's
//     first token;
//   - a main lane whose engine was killed (SIGKILL) with a chat turn sent at once, from the kill
//     to the turn's first token;
//   - a main lane parked by the VRAM idle unload (one-minute window, every lane), from the turn
//     that wakes it to its first token.
// One JSON line per figure, then the comparisons.
//   sivo_lane_wake_bench <llama-server> <tiny model> [rounds] [model list requests]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lanes/testing/lane_test_ports.h"
#include "node_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using sivo::e2e::NodeProcess;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The value below which `share` of the sorted samples lie (nearest rank).
double quantile(std::vector<double> v, double share) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(share * static_cast<double>(v.size())));
  return v[at];
}

json spread(const std::vector<double>& v) {
  return {{"p50", quantile(v, 0.5)}, {"p90", quantile(v, 0.9)}, {"min", quantile(v, 0)},
          {"max", quantile(v, 1)}, {"n", v.size()}};
}

// Sends a chat turn and returns the instant its first token event arrived (nothing when the
// stream ended or `limit` passed first). The connection is closed right after.
std::optional<Clock::time_point> first_turn_token(uint16_t port, const std::string& key, int64_t cid,
                                                  const std::string& text, std::chrono::seconds limit) {
  const std::string body =
      json{{"conversation_id", cid}, {"messages", {{{"role", "user"}, {"content", text}}}}}.dump();
  sivo::e2e::OpenStream open(port, key, body, "\"type\":\"token\"", limit);
  return open.found_at();
}

size_t count_lines(const NodeProcess& node, const std::string& needle) {
  const std::string out = node.output();
  size_t n = 0;
  for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
  return n;
}

void print(const json& line) {
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <llama-server> <tiny model> [rounds] [model list requests]\n", argv[0]);
    return 2;
  }
  const std::string engine = argv[1];
  setenv("SIVO_TINY_MODEL", argv[2], 1);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const int listings = argc > 4 ? std::max(10, std::atoi(argv[4])) : 300;

  sivo::testing::TempDir work;
  const fs::path data = sivo::e2e::data_folder_with_tiny_model(work.path());
  // The node gives a reply the rest of the window and lets a turn run on after its client has
  // gone, and the tiny model never ends a reply by itself: the engine is held to a small window
  // and a few threads (BENCH_WINDOW, BENCH_ENGINE_THREADS), so one turn's reply does not keep the
  // lane's one slot (and the machine) busy for the next measurement.
  const char* window_env = std::getenv("BENCH_WINDOW");
  const char* threads_env = std::getenv("BENCH_ENGINE_THREADS");
  const std::string window = window_env != nullptr && std::atoi(window_env) >= 2048 ? window_env : "4096";
  const std::string threads = threads_env != nullptr && std::atoi(threads_env) > 0 ? threads_env : "4";
  setenv("SIVO_LLAMA_SERVER_BIN", engine.c_str(), 1);
  const fs::path held = sivo::e2e::one_thread_engine(work.path(), {"-t", threads, "-tb", threads, "-c", window});
  const uint16_t port = sivo::lanes::test_ports::quiet_free_port();
  const uint16_t lane = sivo::lanes::test_ports::quiet_free_port();
  // Every lane may be parked after one idle minute, so the wake can be timed on the main lane.
  NodeProcess node(sivo::e2e::headless_node_env(data, port, lane,
                                                {{"SIVO_LLAMA_SERVER_BIN", held.string()},
                                                 {"SIVO_VRAM_IDLE_UNLOAD_MINUTES", "1"},
                                                 {"SIVO_VRAM_IDLE_UNLOAD_ALL", "1"}}),
                   work.path());
  if (!node.wait_for_line("[Sivo Server] Headless node running", 30s)) {
    std::fprintf(stderr, "the node did not come up\n%s", node.output().c_str());
    return 1;
  }
  const std::string key = sivo::e2e::read_local_key(data);
  const auto owner = [&](const std::string& path, const std::string& body) {
    return sivo::e2e::post_json_with_local_key(port, key, path, body, 60s);
  };
  const auto ready = [&] { return sivo::e2e::lane_reported_ready(port, lane); };
  const std::string load = R"({"model_name":"tiny-llama.gguf","load":true})";
  // Every turn opens a conversation of its own, so no turn carries the (long, rambling) replies of
  // the ones before it.
  const auto conversation = [&]() -> int64_t {
    auto created = owner("/api/conversations", R"({"title":"bench"})");
    return created && created->status == 200 ? json::parse(created->body).value("id", int64_t{0}) : 0;
  };

  // The first start of the lane (its launch learns the model's profile): not counted.
  auto switched = owner("/api/models/switch", load);
  if (!switched || switched->status != 200 || !first_turn_token(port, key, conversation(), "Hello.", 120s)) {
    std::fprintf(stderr, "the lane did not start\n%s", node.output().c_str());
    return 1;
  }
  // A plain launch: the owner's engine restart stops the engine (answering once it is gone) and
  // starts it again; the turn is sent at once and waits for it. Timed from the answer, when the
  // launch begins; the stop (a busy engine gets SIGKILL after its SIGTERM grace) is shown apart.
  std::vector<double> plain, stops;
  for (int i = 0; i < rounds; ++i) {
    sivo::e2e::wait_until(ready, 60s);
    std::this_thread::sleep_for(1s);
    const int64_t cid = conversation();
    const auto asked = Clock::now();
    auto restarted = owner("/api/engine/restart", "");
    if (!restarted || restarted->body.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "engine restart refused: %s\n", restarted ? restarted->body.c_str() : "");
      return 1;
    }
    const auto start = Clock::now();
    stops.push_back(ms_between(asked, start));
    auto token = first_turn_token(port, key, cid, "Hello, who are you?", 120s);
    if (!token) {
      std::fprintf(stderr, "no first token after a plain launch\n%s", node.output().c_str());
      return 1;
    }
    plain.push_back(ms_between(start, *token));
  }
  print({{"figure", "lane_plain_launch_to_first_token_ms"}, {"ms", spread(plain)}, {"stop_ms", spread(stops)}});
  sivo::e2e::wait_until(ready, 60s);

  // The model list: through the node (which asks the lanes and the local servers it knows)
  // against the lane's own answer, alternating, each on a fresh connection.
  // The lane takes the per-launch key the node keeps for it in its private lanes folder.
  std::string lane_key = sivo::e2e::read_file_bytes(data / "lanes" / ("llama-" + std::to_string(lane) + ".key"));
  while (!lane_key.empty() && (lane_key.back() == '\n' || lane_key.back() == '\r')) lane_key.pop_back();
  // Measured on an idle lane: the last turn's reply runs on after its client has gone.
  sivo::e2e::wait_until(
      [&] {
        auto slots = sivo::e2e::http_request(lane, "GET", "/slots", {{"Authorization", "Bearer " + lane_key}});
        return slots && slots->status == 200 && slots->body.find("\"is_processing\":true") == std::string::npos;
      },
      60s);
  std::vector<double> via_node, direct;
  for (int i = 0; i < listings; ++i) {
    auto t0 = Clock::now();
    auto a = sivo::e2e::http_request(port, "GET", "/v1/models", {{"x-sivo-local-key", key}});
    auto t1 = Clock::now();
    auto b = sivo::e2e::http_request(lane, "GET", "/v1/models", {{"Authorization", "Bearer " + lane_key}});
    auto t2 = Clock::now();
    if (!a || a->status != 200 || !b || b->status != 200) {
      std::fprintf(stderr, "model list failed (node %d, lane %d)\n", a ? a->status : 0, b ? b->status : 0);
      return 1;
    }
    if (i == 0 && a->body.find("tiny-llama.gguf") == std::string::npos) {
      std::fprintf(stderr, "the node's list lacks the lane's model: %s\n", a->body.c_str());
      return 1;
    }
    via_node.push_back(ms_between(t0, t1));
    direct.push_back(ms_between(t1, t2));
  }
  print({{"figure", "v1_models_ms"},
         {"through_node", spread(via_node)},
         {"direct", spread(direct)},
         {"added_p50_ms", quantile(via_node, 0.5) - quantile(direct, 0.5)},
         {"added_p90_ms", quantile(via_node, 0.9) - quantile(direct, 0.9)}});

  // A killed engine with a turn waiting: from the kill to the turn's first token.
  std::vector<double> killed;
  for (int i = 0; i < rounds; ++i) {
    sivo::e2e::wait_until(
        [&] { return ready() && sivo::e2e::llama_engine_pids_on_port(lane).size() == 1; }, 60s);
    const auto pids = sivo::e2e::llama_engine_pids_on_port(lane);
    if (pids.size() != 1) {
      std::fprintf(stderr, "expected one engine on the lane, found %zu\n", pids.size());
      return 1;
    }
    const int64_t cid = conversation();
    const auto start = Clock::now();
    ::kill(pids.front(), SIGKILL);
    auto token = first_turn_token(port, key, cid, "Are you back?", 120s);
    if (!token) {
      std::fprintf(stderr, "no first token after the kill\n%s", node.output().c_str());
      return 1;
    }
    killed.push_back(ms_between(start, *token));
    std::this_thread::sleep_for(1s);
  }
  print({{"figure", "lane_killed_to_first_token_ms"}, {"ms", spread(killed)}});

  // A parked lane: wait for the idle pass to park it, then time the turn that wakes it.
  std::vector<double> woken;
  const std::string park_line = "[Sivo] llama watchdog: lane on port " + std::to_string(lane) + " idle ";
  for (int i = 0; i < rounds; ++i) {
    const size_t parked_before = count_lines(node, park_line);
    if (!sivo::e2e::wait_until([&] { return count_lines(node, park_line) > parked_before; }, 200s) ||
        !sivo::e2e::wait_until([&] { return sivo::e2e::llama_engine_pids_on_port(lane).empty(); }, 10s)) {
      std::fprintf(stderr, "the lane was not parked\n%s", node.output().c_str());
      return 1;
    }
    const int64_t cid = conversation();
    const auto start = Clock::now();
    auto token = first_turn_token(port, key, cid, "Wake up, please.", 120s);
    if (!token) {
      std::fprintf(stderr, "no first token after the wake\n%s", node.output().c_str());
      return 1;
    }
    woken.push_back(ms_between(start, *token));
  }
  print({{"figure", "lane_parked_wake_to_first_token_ms"}, {"ms", spread(woken)}});

  const double p = quantile(plain, 0.5), k = quantile(killed, 0.5), w = quantile(woken, 0.5);
  print({{"figure", "lane_wake_comparison"},
         {"plain_launch_p50_ms", p},
         {"parked_wake_p50_ms", w},
         {"wake_over_plain", p > 0 ? w / p : 0},
         {"killed_p50_ms", k},
         {"killed_minus_plain_ms", k - p},
         {"engines_on_lane_after", sivo::e2e::llama_engine_pids_on_port(lane).size()}});
  ::kill(node.pid(), SIGTERM);
  node.wait_exit(30s);
  return 0;
}
