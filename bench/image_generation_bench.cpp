// The node's own time per image: POST /api/generate/image answered end to end, less the time the
// media runtime (the stand-in, which renders a real PNG of the asked size) spent on the render
// itself. Fifty 256 x 256 renders after one warm render; p50 and p95 printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "image_node.h"

int main() {
  using namespace std::chrono;
  sivo::e2e::ImageNode n;
  n.prepare("sd-turbo-q8.gguf", 4096);
  n.start({{"SIVO_LLAMA_SERVER_BIN", (n.work.path() / "no-engine").string()}});
  auto one = [&](int i) -> double {
    const auto start = steady_clock::now();
    const nlohmann::json answer =
        n.generate(nlohmann::json{{"prompt", "bench " + std::to_string(i)}, {"width", 256}, {"height", 256}});
    const double total = duration<double, std::milli>(steady_clock::now() - start).count();
    if (answer.value("status", "") != "completed") {
      std::fprintf(stderr, "render %d failed: %s\n", i, answer.dump().c_str());
      return -1;
    }
    const auto renders = n.lines_of(".requests.jsonl");
    return total - renders.back().value("render_ms", 0.0);
  };
  one(-1);  // loads the runtime
  std::vector<double> own;
  for (int i = 0; i < 50; ++i)
    if (const double ms = one(i); ms >= 0) own.push_back(ms);
  if (own.empty()) return 1;
  std::sort(own.begin(), own.end());
  auto at = [&](double q) { return own[std::min(own.size() - 1, static_cast<size_t>(q * own.size()))]; };
  std::printf(
      "image generation, node's own ms per image (answer less render) over %zu: p50 %.1f  p95 %.1f  max "
      "%.1f\n",
      own.size(), at(0.50), at(0.95), own.back());
  return 0;
}
