// A 2 s 320 x 180 keyframe-motion clip from a first frame through POST /api/generate/video: the
// wall time of the answer and the node's own share of it (the answer less the time its ffmpeg run
// took, as the node logs it). Ten clips after one warm clip; p50 and p95 printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "image_node.h"

int main() {
  using namespace std::chrono;
  namespace fs = std::filesystem;
  sivo::e2e::ImageNode n;
  n.prepare("sd-turbo-q8.gguf", 4096);
  n.start({{"SIVO_LLAMA_SERVER_BIN", (n.work.path() / "no-engine").string()}});
  fs::create_directories(n.outputs);
  const fs::path still = n.outputs / "bench-still.png";
  sivo::e2e::command_output(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=640x360 -frames:v 1 '" + still.string() +
      "'");
  const std::string marker = "[Sivo] keyframe motion: ffmpeg ran ";
  auto ffmpeg_ms = [&](size_t nth) -> double {
    const std::string out = n.node->output();
    size_t at = 0;
    for (size_t i = 0; i <= nth; ++i) {
      at = out.find(marker, i == 0 ? 0 : at + 1);
      if (at == std::string::npos) return -1;
    }
    return std::stod(out.substr(at + marker.size()));
  };
  struct Sample {
    double wall, own;
  };
  std::vector<Sample> samples;
  for (int i = 0; i < 11; ++i) {
    const auto start = steady_clock::now();
    auto reply = sivo::e2e::post_json_with_local_key(
        n.port, n.key, "/api/generate/video",
        nlohmann::json{{"prompt", "bench " + std::to_string(i)},
                       {"video_engine", "sd_keyframe_motion"},
                       {"first_frame_path", "/media/outputs/bench-still.png"},
                       {"width", 320},
                       {"height", 180},
                       {"seconds", 2}}
            .dump(),
        seconds(120));
    const double wall = duration<double, std::milli>(steady_clock::now() - start).count();
    const nlohmann::json answer =
        reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
    if (!answer.is_object() || answer.value("job_status", "") != "completed") {
      std::fprintf(stderr, "clip %d failed: %s\n", i, reply ? reply->body.c_str() : "no answer");
      return 1;
    }
    if (i == 0) continue;  // loads the runtime
    samples.push_back({wall, wall - ffmpeg_ms(static_cast<size_t>(i))});
  }
  auto p = [&](auto field, double q) {
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(field(s));
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
  };
  auto wall = [](const Sample& s) { return s.wall; };
  auto own = [](const Sample& s) { return s.own; };
  std::printf(
      "keyframe clip 2 s 320x180 over %zu: wall p50 %.1f ms p95 %.1f ms; node's own p50 %.1f ms p95 %.1f "
      "ms\n",
      samples.size(), p(wall, 0.5), p(wall, 0.95), p(own, 0.5), p(own, 0.95));
  return 0;
}
