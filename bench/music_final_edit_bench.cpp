// The final edit of a music video: twelve 2 s 320 x 180 clips cut onto a 24 s song by the project
// render (segments, cuts, the two-pass mastered audio), as the production run asks for it. The
// wall time, the real-time factor (seconds of work per second of video) and the master's length
// are printed; one warm-up edit first, then three timed edits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/testing/temp_dir.h"
#include "media/music/render/final_review.h"
#include "media/music/render/testing/render_fixtures.h"
#include "media/music/render/video_project_render.h"

int main() {
  using namespace std::chrono;
  namespace fs = std::filesystem;
  using nlohmann::json;
  namespace music = sivo::media::music;
  sivo::testing::TempDir dir;
  const sivo::MediaFolderRoots roots = music::testing::make_media_roots(dir.path());
  const fs::path clips = sivo::media_outputs_dir(roots);
  json edit = json::array();
  const char* sources[] = {"testsrc2", "testsrc", "smptebars", "rgbtestsrc"};
  for (int i = 0; i < 12; ++i) {
    const fs::path clip = clips / ("shot_" + std::to_string(i) + ".mp4");
    if (!music::testing::make_clip(clip, 2.0, sources[i % 4])) {
      std::fprintf(stderr, "could not make clip %d\n", i);
      return 1;
    }
    edit.push_back({{"path", clip.string()}, {"source_in", 0.0}, {"duration", 2.0}});
  }
  const fs::path song = sivo::uploads_dir(roots) / "song.wav";
  if (!music::testing::make_song(song, 24.0)) {
    std::fprintf(stderr, "could not make the song\n");
    return 1;
  }
  // At the node's default frame rate, the edit a production run cuts.
  json request = music::final_edit_request(edit, song, 384, 216, 24, "bench-project-0001");
  // The mastering asked for by the production run: the normalizing second pass.
  request["audioPlan"] = {{"normalize", {{"queued", true}}}};
  std::vector<double> seconds;
  double length = 0;
  for (int i = 0; i < 4; ++i) {
    const auto start = steady_clock::now();
    auto result = music::render_video_project(request, roots);
    const double took = duration<double>(steady_clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "render failed: %s\n", result.error().message.c_str());
      return 1;
    }
    length = result->at("estimated_output_seconds").get<double>();
    fs::remove(result->at("path").get<std::string>());
    if (i > 0) seconds.push_back(took);
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::printf(
      "final edit of 12 x 2 s 320x180 clips onto a 24 s song (canvas 384x384, 24 fps, two-pass audio)\n");
  std::printf("  runs: %zu  median: %.2f s  fastest: %.2f s  slowest: %.2f s\n", seconds.size(), median,
              seconds.front(), seconds.back());
  std::printf("  master length: %.2f s  real-time factor: %.2f (seconds of work per second of video)\n",
              length, median / length);
  return 0;
}
