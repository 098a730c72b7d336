// The live preview's reverse proxy: what passing through the node adds to one request. A built
// job's full-stack project runs as a live backend in the sandbox; 200 GETs of a small JSON answer
// go straight to the backend's loopback port and 200 through the job's preview path (link token
// check, blocking-pool hop, the shared HTTP client, the answer rebuilt with its headers). Prints
// p50 and p95 of both and the difference, the proxy's added latency per request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "node_harness.h"
#include "operator_node.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::vector<double> timed_gets(uint16_t port, const std::string& path, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto start = steady_clock::now();
    auto reply = sivo::e2e::http_request(port, "GET", path, {}, seconds(10));
    const double took = duration<double, std::milli>(steady_clock::now() - start).count();
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "GET %s on :%u failed: %s\n", path.c_str(), port, reply ? reply->body.c_str() : "no answer");
      return {};
    }
    if (i >= 10) ms.push_back(took);  // the first ten warm the connection paths
  }
  return ms;
}

}  // namespace

int main() {
  using namespace sivo::e2e;
  sivo::testing::TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  // The role model answers at once; the job's own steps do not matter to the preview.
  sivo::testing::StubHttpServer model([](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
    c.send_response(200, "application/json",
                    json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "ok"}}}, {"finish_reason", "stop"}}}}}
                        .dump());
  });
  NodeProcess node(headless_node_env(data, port, free_port(),
                                     {{"SIVO_PROFILE_DIR", (work.path() / "home").string()},
                                      {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                      {"SIVO_TAGGER_PORT", std::to_string(free_port())}}),
                   work.path());
  if (!node.wait_for_line("[Sivo Server] Headless node running", 30s)) {
    std::fprintf(stderr, "the node did not start:\n%s\n", node.output().c_str());
    return 1;
  }
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  const OperatorNode n{port};
  if (tokens.owner.empty() ||
      n.call("POST", "/api/providers", tokens.owner, stand_in_provider_body(model.port(), "sk-bench")).first != 200 ||
      n.call("POST", "/api/settings", tokens.owner, json{{"active_model", "standin/m1"}}.dump()).first != 200) {
    std::fprintf(stderr, "sign-in or model set-up failed\n");
    return 1;
  }
  const int64_t id =
      n.call("POST", "/swarm/jobs", tokens.owner, json{{"goal", "build an app"}}.dump()).second["id"].get<int64_t>();
  const fs::path folder = data.parent_path() / "share" / "sivora" / "swarm_artifacts" / std::to_string(id);
  write_file(folder / "package.json", R"({"name":"app","scripts":{"start":"node src/server.js"}})");
  write_file(folder / "src" / "server.js",
             "require('http').createServer((req, res) => {\n"
             "  res.writeHead(200, {'Content-Type': 'application/json'});\n"
             "  res.end(JSON.stringify({ok: true, path: req.url}));\n"
             "}).listen(3000);\n");
  const json pre = n.call("GET", "/api/swarm/jobs/" + std::to_string(id) + "/preview/preflight", tokens.owner).second;
  const std::string preview = pre.value("preview_url", "");
  if (preview.empty()) {
    std::fprintf(stderr, "no preview link: %s\n", pre.dump().c_str());
    return 1;
  }
  const std::string base = preview.substr(0, preview.rfind('/') + 1);
  // The first request starts the backend (npm and the sandbox); its port is in the node's line.
  auto first = http_request(port, "GET", base + "api/x", {}, seconds(120));
  const std::string marker = "live backend up on :";
  const std::string out = node.output();
  const size_t at = out.find(marker);
  if (!first || first->status != 200 || at == std::string::npos) {
    std::fprintf(stderr, "the live backend did not come up:\n%s\n", out.c_str());
    return 1;
  }
  const auto backend = static_cast<uint16_t>(std::stoi(out.substr(at + marker.size())));

  const auto direct = timed_gets(backend, "/api/x", 210);
  const auto proxied = timed_gets(port, base + "api/x", 210);
  if (direct.empty() || proxied.empty()) return 1;
  std::printf("live preview proxy, 200 GETs of a small JSON answer each way:\n");
  std::printf("  straight to the backend:   p50 %.2f ms  p95 %.2f ms\n", percentile(direct, 0.5), percentile(direct, 0.95));
  std::printf("  through the preview path:  p50 %.2f ms  p95 %.2f ms\n", percentile(proxied, 0.5),
              percentile(proxied, 0.95));
  std::printf("  added by the proxy:        p50 %.2f ms  p95 %.2f ms\n",
              percentile(proxied, 0.5) - percentile(direct, 0.5), percentile(proxied, 0.95) - percentile(direct, 0.95));
  return 0;
}
