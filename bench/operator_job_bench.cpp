// The operator's job road through the built binary: how long a task handed over POST /api/operator
// takes to become an observable run (its conversation made and its "op_run_started" stored, seen
// through the status route), and the node's whole share of a job whose model lane answers at once
// (it refuses the run's lane probe, so the run ends as "could not start"). The lane stand-in's own
// time per answer is printed beside them. Figures only, never pass/fail.
//   sivo_operator_job_bench   (BENCH_JOBS: jobs measured, default 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace sivo::e2e;
  const int jobs = std::max(1, std::atoi(std::getenv("BENCH_JOBS") ? std::getenv("BENCH_JOBS") : "20"));
  std::mutex mutex;
  std::vector<double> lane_ms;
  sivo::testing::StubHttpServer lane(
      [&](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& c) {
        const auto start = Clock::now();
        if (req.method == "POST")
          c.send_response(401, "application/json", R"({"error":"invalid api key"})");
        else
          c.send_response(200, "application/json", R"({"status":"ok","data":[]})");
        std::lock_guard lock(mutex);
        lane_ms.push_back(ms(Clock::now() - start));
      });
  TempDir work;
  const auto data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, lane.port(),
                                     {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(lane.port())},
                                      {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                      {"SIVO_TAGGER_PORT", std::to_string(free_port())}}),
                   work.path());
  if (!node.wait_for_line("[Sivo Server] Headless node running", 30s)) {
    std::fprintf(stderr, "the node did not start\n%s", node.output().c_str());
    return 1;
  }
  const std::string key = read_local_key(data);
  const std::vector<std::pair<std::string, std::string>> local{{"X-Sivo-Local-Key", key}};
  std::vector<double> to_start;
  std::vector<double> to_end;
  for (int i = 0; i < jobs; ++i) {
    const auto posted = Clock::now();
    auto reply =
        post_json_with_local_key(port, key, "/api/operator", json{{"task", "make a small page"}}.dump());
    const json queued = reply ? json::parse(reply->body, nullptr, false) : json();
    if (!queued.is_object() || !queued.contains("job_id")) {
      std::fprintf(stderr, "POST /api/operator failed: %s\n", reply ? reply->body.c_str() : "no answer");
      return 1;
    }
    const std::string path = "/api/operator/status?job=" + std::to_string(queued["job_id"].get<uint64_t>());
    bool started = false;
    while (Clock::now() - posted < 30s) {
      auto status = http_request(port, "GET", path, local);
      const json body = status ? json::parse(status->body, nullptr, false) : json();
      if (!started && body.is_object() && body["conversation_id"].is_number()) {
        to_start.push_back(ms(Clock::now() - posted));
        started = true;
      }
      if (started && body.value("job_status", "") != "running" && body.value("job_status", "") != "queued") {
        to_end.push_back(ms(Clock::now() - posted));
        break;
      }
    }
  }
  std::lock_guard lock(mutex);
  std::printf(
      "[operator-job] jobs=%d POST->op_run_started p50=%.1f ms  POST->job closed p50=%.1f ms  "
      "lane stand-in per answer p50=%.2f ms (%zu answers)\n",
      jobs, median(to_start), median(to_end), median(lane_ms), lane_ms.size());
  return 0;
}
