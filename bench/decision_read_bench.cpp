// Cost of the node's semantic decision read over a bare request: the same schema read sent N times
// straight to a stand-in lane (one awaited POST of the read's own body) and through
// `run_semantic_decision_read` (lane choice, the slot probe, the grammar, the reply's checks).
// The stand-in answers at once, so the difference is the read's own overhead. A third figure sends
// the read to a sibling lane (the decision lane), where no slot probe comes first. Runs against a
// stand-in that closes each connection and one that keeps them open like the engine's server;
// prints one JSON line per stand-in with the medians and the differences.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "chat/decide/semantic_read.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "http/async_fetch.h"
#include "http/testing/loopback_test_server.h"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Steady = std::chrono::steady_clock;
constexpr int kRounds = 400;

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The three timings against one stand-in lane on `port`; false when a read failed.
bool measure(const char* stand_in, uint16_t port) {
  using namespace sivo;
  HttpClient client;
  chat::SemanticReadServices services{.lanes = chat::DecisionLanes{.reach = chat::LocalReach{.http = client}}};
  services.lanes.decisions_share_chat_lane = true;
  services.lanes.decision_slot = 1;
  services.lanes.main_lane_port = port;
  services.read_setting = [](std::string_view key) -> std::optional<std::string> {
    if (key == "active_model") return std::string("tiny.gguf");
    return std::nullopt;
  };
  services.chat_slot_count = [] { return 2u; };
  // The same read asked of a sibling lane that shares the chat lane's cache: no slot probe.
  chat::SemanticReadServices sibling = services;
  sibling.lanes.select_sibling = [port](uint16_t) { return chat::SiblingLane{.usable = true, .port = port}; };
  sibling.chat_lane_kv_unified = true;
  sibling.lane_healthy = [](uint16_t) { return true; };

  const json schema = {{"type", "object"},
                       {"properties", {{"verdict", {{"type", "boolean"}}}}},
                       {"required", json::array({"verdict"})}};
  const json messages = json::array({{{"role", "system"}, {"content", "Answer with the verdict only."}},
                                     {{"role", "user"}, {"content", "Is the sky blue on a clear day?"}}});
  const std::string body = chat::semantic_lane_body(messages, schema, 40, 1).dump();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";

  asio::io_context io;
  std::vector<double> direct, node, unprobed;
  bool failed = false;
  auto rounds = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds && !failed; ++i) {
      HttpRequest post{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = body};
      const auto t0 = Steady::now();
      auto straight = co_await http::fetch_awaitable(client, std::move(post));
      const auto t1 = Steady::now();
      chat::SemanticReadRequest request{.messages = messages, .schema = schema, .max_tokens = 40, .chat_port = port};
      chat::SemanticReadOutcome read = co_await chat::run_semantic_decision_read(services, std::move(request));
      const auto t2 = Steady::now();
      chat::SemanticReadRequest again{.messages = messages, .schema = schema, .max_tokens = 40, .chat_port = 1};
      chat::SemanticReadOutcome second = co_await chat::run_semantic_decision_read(sibling, std::move(again));
      const auto t3 = Steady::now();
      if (!straight || straight->head.status != 200 || !read.answered || read.text != R"({"verdict": true})" ||
          !second.answered) {
        std::fprintf(stderr, "read failed: %s / %s\n", read.text.c_str(), second.text.c_str());
        failed = true;
        break;
      }
      direct.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      node.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      unprobed.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    }
  };
  auto done = asio::co_spawn(io, rounds(), asio::use_future);
  io.run();
  done.get();
  if (failed) return false;
  const double d = median_us(direct), n = median_us(node), u = median_us(unprobed);
  std::printf(
      "{\"stand_in\":\"%s\",\"rounds\":%d,\"direct_p50_us\":%.1f,\"semantic_read_p50_us\":%.1f,"
      "\"added_p50_us\":%.1f,\"sibling_read_p50_us\":%.1f,\"sibling_added_p50_us\":%.1f}\n",
      stand_in, kRounds, d, n, n - d, u, u - d);
  return true;
}

}  // namespace

int main() {
  using namespace sivo;
  log::Capture quiet;  // the read's timing lines are not part of the figures
  const std::string reply =
      json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", R"({"verdict": true})"}}}}})}}
          .dump();
  const std::string slots = R"([{"id":0,"is_processing":false},{"id":1,"is_processing":false}])";
  // A lane that closes every connection after its answer: each request pays a new connection
  // (and the stand-in a new thread), so the slot probe costs a whole extra connection.
  sivo::testing::StubHttpServer closing([&](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
    c.send_response(200, "application/json", request.target == "/slots" ? slots : reply);
  });
  // A lane that keeps its connections open between requests, as the engine's server does.
  http::testing::LoopbackTestServer keeping;
  keeping.start([&](http::Request& request) -> asio::awaitable<http::Response> {
    co_return http::Response::json(200, request.path == "/slots" ? slots : reply);
  });
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  std::fprintf(stderr, "load average at start: %s\n", load.c_str());
  if (!measure("closes each connection", closing.port())) return 1;
  if (!measure("keeps connections open", keeping.port())) return 1;
  return 0;
}
