// The shot loop's own time per shot: twelve 2 s shots (every other one continuing the previous
// clip, so half take a continuity frame) rendered by a renderer that hands back a copy of one
// prepared 320x180 clip, and a review that files every first take. The node's share is the
// loop's wall time less the renderer's; the continuity frames (ffmpeg) and the record's saves are
// part of it.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/env_overrides.h"
#include "db/database.h"
#include "db/stores/users.h"
#include "media/jobs/media_job_store.h"
#include "media/music/project/music_project.h"
#include "media/music/run/production_run.h"
#include "media/music/shots/run_preparation.h"
#include "media/music/shots/shot_loop.h"
#include "media/ops/media_files.h"
#include "media/ops/video_tools.h"
#include "server/app_state.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace sivo;
using namespace sivo::media;
using namespace sivo::media::music;
using WallClock = std::chrono::steady_clock;

namespace {

constexpr int kShots = 12;

double ms_since(WallClock::time_point start) {
  return std::chrono::duration<double, std::milli>(WallClock::now() - start).count();
}

struct FirstTakeReview final : ShotReview {
  fs::path clip;
  std::string failure;
  void begin_shot(RunContext&, const ShotSetup&) override { failure.clear(); }
  asio::awaitable<bool> review_take(RunContext&, const ShotSetup&, uint32_t, int64_t, json result) override {
    clip = result.value("path", "");
    failure = "The previous take passed infrastructure checks but needed a stronger creative result";
    co_return true;
  }
  std::string previous_failure() const override { return failure; }
  bool has_passing_take() const override { return true; }
  json attempts() const override { return json::array(); }
  asio::awaitable<PhaseResult> accept_best_take(RunContext& ctx, const ShotSetup& shot) override {
    auto filed = co_await run_project_archive(ctx)(clip, "clips", "accepted_" + shot.shot_id);
    if (!filed) co_return co_await ctx.fail(filed.error().message);
    ctx.record["accepted_clips"].push_back({{"shot_index", shot.index},
                                            {"project_path", filed->string()},
                                            {"source_project_id", ctx.job_id},
                                            {"provenance", "sivo_music_video_project"},
                                            {"asset_role", "approved_production_clip"},
                                            {"all_quality_gates_passed", true},
                                            {"test_asset", false}});
    ++ctx.accepted_this_run;
    co_await ctx.save();
    co_return PhaseResult::Continue;
  }
};

}  // namespace

int main() {
  char pattern[] = "/tmp/sivo_shot_bench_XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  auto db = db::Database::open((dir / "sivora.db").string());
  if (!db) return 1;
  server::AppStateInit init;
  init.database = *db;
  auto state = std::make_shared<server::AppState>(std::move(init));
  (void)db::get_or_create_user_id(*state->database, "owner");
  state->env_overrides->set("HOME", dir.string());
  state->env_overrides->set("XDG_DATA_HOME", (dir / "xdg").string());
  const MediaFolderRoots roots{dir / "xdg", dir / "xdg"};
  fs::create_directories(uploads_dir(roots));
  const fs::path outputs = media_outputs_dir(roots);
  fs::create_directories(outputs);
  const fs::path song = uploads_dir(roots) / "song.wav";
  if (std::system(("sox -n -r 48000 -c 2 '" + song.string() + "' synth 24 sine 220 2>/dev/null").c_str()) !=
      0)
    return 1;
  const fs::path prepared = dir / "prepared.mp4";
  auto made = run_ffmpeg({"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=24",
                          "-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", prepared.string()},
                         std::chrono::seconds(120));
  if (!made || !made->success) return 1;

  MediaJobRecord job;
  job.job_id = "media_shot_bench";
  job.media_type = "video";
  job.status = MediaJobStatus::preparing;
  persist_media_job(*state->database, 1, job);
  json shots = json::array();
  for (int i = 0; i < kShots; ++i)
    shots.push_back({{"shot_id", fmt::format("shot_{}", i + 1)},
                     {"duration", 2.0},
                     {"transition", i % 2 ? "continuous" : "hard_cut"},
                     {"prompt", "Harbour lights in the rain"}});
  const json plan{{"shots", shots}, {"duration_seconds", 2.0 * kShots}};
  const json request{{"audio_path", "/api/uploads/song.wav"}, {"rolling_batch_size", 8}};

  double render_ms = 0, loop_ms = 0;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        FirstTakeReview review;
        TakeGenerator generate = [&](json) -> asio::awaitable<json> {
          const auto start = WallClock::now();
          const fs::path copy = outputs / make_unique_file_name("take", "mp4");
          fs::copy_file(prepared, copy);
          render_ms += ms_since(start);
          co_return json{{"path", copy.string()}};
        };
        // Two batches of eight and four, as a run and its successor.
        for (int batch = 0; batch < 2; ++batch) {
          json asked = request;
          if (batch) asked["resume_existing"] = true;
          RunContext ctx(*state, RunStart{1, job.job_id, asked, plan}, nullptr);
          if (co_await set_up_run_record(ctx) == PhaseResult::Ended) co_return;
          for (auto* step : {&apply_revisions_and_resume, &preflight_identity_references,
                             &prepare_run_sources, &verify_clip_provenance})
            if (co_await (*step)(ctx) == PhaseResult::Ended) co_return;
          const auto start = WallClock::now();
          co_await render_missing_shots(ctx, review, generate);
          loop_ms += ms_since(start);
        }
      },
      asio::detached);
  io.run();

  const json stored = load_music_video_project(*state->database, 1, job.job_id).value_or(json());
  const size_t accepted = stored.value("accepted_clips", json::array()).size();
  std::printf("shots accepted: %zu of %d (two batches)\n", accepted, kShots);
  std::printf("loop wall time: %.1f ms; renderer share: %.1f ms\n", loop_ms, render_ms);
  std::printf(
      "node's own time per shot: %.1f ms (continuity frames by ffmpeg included, on %d of the shots)\n",
      (loop_ms - render_ms) / std::max<size_t>(accepted, 1), kShots / 2);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return accepted == kShots ? 0 : 1;
}
