// The VRAM swap's evict and restore of the tiny operator lane around a render on the stand-in
// media runtime: five renders after one warm render, each read from the swap's own phase clock
// (evicting to evicted, reloading to restored); the median and the slowest printed.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "image_swap_lane.h"

int main() {
  using nlohmann::json;
  sivo::e2e::ImageNode n;
  n.prepare("sd-turbo.safetensors", uint64_t{4} << 30);
  const sivo::e2e::OperatorLane lane = sivo::e2e::start_with_operator_lane(n);
  if (!sivo::e2e::lane_answers(lane.port)) {
    std::fprintf(stderr, "the operator lane did not come up\n");
    return 1;
  }
  auto at = [](const json& phases, const char* name) -> double {
    for (const json& p : phases)
      if (p.value("phase", "") == name) return p.value("elapsed_ms", 0.0);
    return -1;
  };
  std::vector<double> evict, restore;
  for (int i = 0; i < 6; ++i) {
    const json answer = n.generate(json{{"prompt", "bench " + std::to_string(i)}, {"width", 256}, {"height", 256}},
                                   std::chrono::seconds(280));
    const json& phases = answer["vram_swap"]["phases"];
    if (answer.value("status", "") != "completed" || answer["vram_swap"].value("action", "") != "swap") {
      std::fprintf(stderr, "render %d did not swap: %s\n", i, answer.dump().c_str());
      return 1;
    }
    if (i == 0) continue;
    evict.push_back(at(phases, "operator_evicted") - at(phases, "operator_evicting"));
    restore.push_back(at(phases, "operator_restored") - at(phases, "operator_reloading"));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("operator lane over %zu swaps: evict p50 %.0f ms max %.0f ms; restore p50 %.0f ms max %.0f ms\n",
              evict.size(), median(evict), *std::max_element(evict.begin(), evict.end()), median(restore),
              *std::max_element(restore.begin(), restore.end()));
  return 0;
}
