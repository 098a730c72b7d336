// The continuation boundary gate against real ffmpeg: a clip that opens on the previous clip's
// last frame passes (also when that frame has another size, as the renderer fills the canvas), a
// clip that opens elsewhere is rejected with its SSIM, and the reading of ffmpeg's report.
#include "media/music/gates/boundary_gate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "media/ops/media_tool.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

MapEnv boundary_env(const fs::path& home) {
  const char* path = std::getenv("PATH");
  return MapEnv{{"PATH", path ? path : "/usr/bin:/bin"}, {"HOME", home.string()}};
}

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-y", "-hide_banner", "-loglevel", "error"};
  all.insert(all.end(), args.begin(), args.end());
  auto run = run_command_with_timeout("ffmpeg", all, std::chrono::seconds(60), MapEnv{{"PATH", std::getenv("PATH")}});
  ASSERT_TRUE(run && run->ok) << (run ? run->err : run.error().message);
}

TEST(BoundarySsim, TheOverallValueIsReadFromTheReport) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"[Parsed_ssim_4 @ 0x1] SSIM Y:0.93 U:0.97 V:0.97 All:0.925 (11.249)", 0.925},
      {"SSIM Y:0.9 All:0.925, (11.2)", 0.925},
      {"All:  0.8;;", 0.8},
      {"first All:0.5 (3) then All:0.9 (9)", 0.5},
      {"SSIM Y:0.9 U:0.9 V:0.9", std::nullopt},
      {"All:", std::nullopt},
      {"All:nan (inf)", std::nullopt},
      {"All:0.9x", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_ssim_all(text), value) << text;
  EXPECT_EQ(boundary_ssim_filter(320, 180),
            "[0:v]scale=320:180:force_original_aspect_ratio=increase:flags=lanczos,crop=320:180,setsar=1,"
            "setpts=PTS-STARTPTS[previous];[1:v]trim=end_frame=1,setpts=PTS-STARTPTS,setsar=1[first];"
            "[previous][first]ssim");
}

class BoundaryGate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path d = dir_->path();
    // The previous clip moves, and its final frame is what the next shot must open on.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=12", "-t", "1", "-pix_fmt", "yuv420p",
            (d / "previous.mp4").string()});
    ffmpeg({"-sseof", "-0.1", "-i", (d / "previous.mp4").string(), "-update", "1", "-frames:v", "1",
            (d / "last.png").string()});
    ffmpeg({"-loop", "1", "-i", (d / "last.png").string(), "-vf", "format=yuv420p", "-t", "1", "-r", "12",
            (d / "continues.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=320x180:rate=12", "-t", "1", "-pix_fmt", "yuv420p",
            (d / "jumps.mp4").string()});
    // The same final frame at twice the size and a wider frame: covered and cropped, it still matches.
    ffmpeg({"-i", (d / "last.png").string(), "-vf", "scale=640:360", (d / "last_large.png").string()});
  }
  static void TearDownTestSuite() { delete dir_; }
  static inline TempDir* dir_ = nullptr;
  fs::path at(const char* name) { return dir_->path() / name; }
};

TEST_F(BoundaryGate, AClipOpeningOnThePreviousFinalFramePassesAndAJumpIsRejected) {
  const MapEnv env = boundary_env(dir_->path());
  for (const char* frame : {"last.png", "last_large.png"}) {
    SCOPED_TRACE(frame);
    auto passed = run_continuation_boundary_gate(at(frame), at("continues.mp4"), env);
    ASSERT_TRUE(passed) << passed.error().message;
    EXPECT_EQ((*passed)["ok"], true);
    EXPECT_GE((*passed)["ssim"].get<double>(), 0.72);
    EXPECT_EQ((*passed)["minimum_ssim"], 0.72);
    EXPECT_EQ((*passed)["previous_final_frame"], at(frame).string());
    EXPECT_EQ((*passed)["candidate_video"], at("continues.mp4").string());
    EXPECT_EQ((*passed)["policy"],
              "first decoded frame must preserve the previous accepted final frame after the renderer's exact "
              "aspect-fill crop");
  }
  auto jumped = run_continuation_boundary_gate(at("last.png"), at("jumps.mp4"), env);
  ASSERT_FALSE(jumped);
  EXPECT_TRUE(jumped.error().message.starts_with("Generated continuation visibly jumps at its boundary (SSIM 0."))
      << jumped.error().message;
  EXPECT_TRUE(jumped.error().message.ends_with(
      ", required 0.72). Keep the exact prior composition, colour, geometry and motion state; this take is "
      "rejected."))
      << jumped.error().message;
  // The clip a gate rejects stays on disk for diagnosis.
  EXPECT_TRUE(fs::exists(at("jumps.mp4")));
}

TEST_F(BoundaryGate, ProbeAndToolFailuresRejectTheTakeWithTheirOwnText) {
  const MapEnv env = boundary_env(dir_->path());
  std::ofstream(at("not-video.mp4")) << "plain text";
  auto unreadable = run_continuation_boundary_gate(at("last.png"), at("not-video.mp4"), env);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("ffprobe failed for '" + at("not-video.mp4").string() + "': "))
      << unreadable.error().message;

  // An ffmpeg that fails after printing a good value, or prints none: the real ffprobe beside it.
  const fs::path bin = at("bin");
  fs::create_directories(bin);
  fs::create_symlink(*find_program("ffprobe", env), bin / "ffprobe");
  const std::pair<const char*, const char*> scripts[] = {
      {"echo 'SSIM Y:0.95 All:0.95 (13.0)' >&2; exit 1",
       "Generated continuation visibly jumps at its boundary (SSIM 0.9500, required 0.72)."},
      {"echo 'no report here'; exit 0", "Continuation boundary gate could not parse FFmpeg SSIM: no report here\n"},
  };
  for (const auto& [script, message] : scripts) {
    SCOPED_TRACE(script);
    std::ofstream(bin / "ffmpeg", std::ios::trunc) << "#!/bin/sh\n" << script << "\n";
    ::chmod((bin / "ffmpeg").c_str(), 0755);
    auto refused = run_continuation_boundary_gate(at("last.png"), at("continues.mp4"),
                                                  MapEnv{{"PATH", bin.string()}, {"HOME", dir_->path().string()}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with(message)) << refused.error().message;
  }
}

}  // namespace
}  // namespace sivo::media::music
