// Hand-off figures through the built node, two devices in network namespaces of their own: A, busy
// (an nvidia-smi stand-in reports its GPU at 97 %), dispatches work and B, idle and paired, takes
// it. "Dispatch to accepted" is the wall time of A's POST /api/mesh/handoff/dispatch until its
// answer names B's job (p50 and p90 over the dispatches). "Follower lag" is the time from B's job
// reaching its final status to A's mirror job showing the same status, both read every 10 ms;
// B's operator lane refuses at once, so each job ends quickly. The lag is measured at the shipped
// follow interval and at a short one (SIVO_HANDOFF_POLL_MS). Needs root (namespaces).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "mesh_network.h"
#include "node_harness.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using nlohmann::json;
using sivo::e2e::InNamespace;
using sivo::e2e::MeshNetwork;
using sivo::e2e::NodeProcess;
using sivo::e2e::TempDir;

constexpr uint16_t kPort = 18000;
constexpr int kDispatches = 12;

struct Node {
  std::string ns;
  TempDir dir;
  std::unique_ptr<NodeProcess> process;
  std::string key;
};

std::unique_ptr<Node> start(const MeshNetwork& net, int index, std::map<std::string, std::string> env,
                            uint16_t lane) {
  auto node = std::make_unique<Node>();
  node->ns = net.ns(index);
  const auto data = node->dir.path() / "data";
  std::filesystem::create_directories(data);
  env["SIVO_BIND_LAN"] = "1";
  env["SIVO_DEVICE_NAME"] = "node" + std::to_string(index);
  InNamespace inside(node->ns);
  if (!inside.ok()) return nullptr;
  node->process = std::make_unique<NodeProcess>(sivo::e2e::headless_node_env(data, kPort, lane, env),
                                                node->dir.path());
  if (!node->process->wait_for_line("[Sivo Server] Headless node running", 30s)) return nullptr;
  node->key = sivo::e2e::read_local_key(data);
  return node;
}

json call(const Node& node, const std::string& method, const std::string& path, const json& body = nullptr) {
  InNamespace inside(node.ns);
  auto reply = sivo::e2e::http_send(kPort, method, path,
                                    {{"Content-Type", "application/json"}, {"x-sivo-local-key", node.key}},
                                    body.is_null() ? "" : body.dump(), 30s);
  return reply ? json::parse(reply->body, nullptr, false) : json();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

std::string status_of(const Node& node, int64_t job) {
  const json j = call(node, "GET", "/api/swarm/jobs/" + std::to_string(job));
  return j.is_object() ? j.value("status", "") : "";
}

bool final_status(const std::string& s) { return !s.empty() && s != "queued" && s != "running"; }

// One run of the figures with A following at `poll_ms` (empty: the shipped interval).
bool run(const std::optional<int>& poll_ms) {
  MeshNetwork net(2);
  if (!net.failure().empty()) {
    std::fprintf(stderr, "network: %s\n", net.failure().c_str());
    return false;
  }
  std::unique_ptr<sivo::testing::StubHttpServer> lane;
  {
    InNamespace inside(net.ns(1));
    lane = std::make_unique<sivo::testing::StubHttpServer>(
        [](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
          if (r.method != "POST") {
            c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
            return;
          }
          c.send_response(500, "application/json", R"({"error":"the stand-in lane refuses"})");
        });
  }
  TempDir tools;
  std::map<std::string, std::string> a_env{{"PATH", sivo::e2e::path_with_gpu_at(tools.path() / "busy", 97)}};
  if (poll_ms) a_env["SIVO_HANDOFF_POLL_MS"] = std::to_string(*poll_ms);
  auto a = start(net, 0, a_env, 0);
  auto b = start(net, 1, {{"PATH", sivo::e2e::path_with_gpu_at(tools.path() / "idle", 0)}}, lane->port());
  if (!a || !b) {
    std::fprintf(stderr, "a node did not start\n");
    return false;
  }
  const json code = call(*b, "POST", "/api/mesh/pair/generate", json::object());
  const json paired = call(*a, "POST", "/api/mesh/pair/connect",
                           json{{"code", code.value("code", "")}, {"endpoint", net.base_url(1, kPort)}});
  if (!paired.value("ok", false)) {
    std::fprintf(stderr, "pairing failed: %s\n", paired.dump().c_str());
    return false;
  }

  std::vector<double> accepted_ms, lag_ms;
  for (int i = 0; i < kDispatches; ++i) {
    const json work{{"task", "summarise the notes folder, pass " + std::to_string(i)},
                    {"weight", "agentic"},
                    {"request_id", "bench-" + std::to_string(i)}};
    const auto sent_at = Steady::now();
    const json sent = call(*a, "POST", "/api/mesh/handoff/dispatch", work);
    const double took = std::chrono::duration<double, std::milli>(Steady::now() - sent_at).count();
    const int64_t mirror = sent.value("job_id", int64_t{0});
    const int64_t remote = sent.value("remote_job_id", int64_t{0});
    if (sent.value("ran_here", true) || mirror < 1 || remote < 1) {
      std::fprintf(stderr, "dispatch %d was not handed to B: %s\n", i, sent.dump().c_str());
      return false;
    }
    accepted_ms.push_back(took);
    // B's final status first, then A's copy of it.
    std::optional<Steady::time_point> b_final;
    std::string b_status;
    const auto limit = Steady::now() + 60s;
    while (Steady::now() < limit) {
      if (!b_final) {
        b_status = status_of(*b, remote);
        if (final_status(b_status)) b_final = Steady::now();
      }
      if (b_final && status_of(*a, mirror) == b_status) {
        lag_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - *b_final).count());
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (lag_ms.size() != accepted_ms.size()) {
      std::fprintf(stderr, "A's mirror of job %lld did not follow B's within a minute\n",
                   static_cast<long long>(remote));
      return false;
    }
  }
  const std::string interval = poll_ms ? std::to_string(*poll_ms) + " ms" : "the shipped interval";
  std::printf("follow interval %s, %d dispatches over two peers\n", interval.c_str(), kDispatches);
  std::printf("  dispatch to accepted: p50 %.1f ms, p90 %.1f ms, max %.1f ms\n", percentile(accepted_ms, 0.5),
              percentile(accepted_ms, 0.9), percentile(accepted_ms, 1.0));
  std::printf("  follower lag B -> A:  p50 %.1f ms, p90 %.1f ms, max %.1f ms\n", percentile(lag_ms, 0.5),
              percentile(lag_ms, 0.9), percentile(lag_ms, 1.0));
  return true;
}

}  // namespace

int main() {
  bool ok = run(std::nullopt);
  ok = run(200) && ok;
  return ok ? 0 : 1;
}
