#include "media/music/render/video_project_render.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/testing/temp_dir.h"
#include "media/music/render/testing/render_fixtures.h"
#include "media/ops/media_tool.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;
using testing::make_clip;
using testing::make_media_roots;
using testing::make_song;

class VideoProjectRender : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_ = make_media_roots(dir_.path());
    outputs_ = media_outputs_dir(roots_);
    ASSERT_TRUE(make_clip(outputs_ / "a.mp4", 1.5, "testsrc2"));
    ASSERT_TRUE(make_clip(outputs_ / "b.mp4", 1.0, "color=c=red"));
    ASSERT_TRUE(make_song(uploads_dir(roots_) / "song.wav", 3.0));
    scratch_ = dir_.path() / "tmp";
    fs::create_directories(scratch_);
    const char* before = std::getenv("TMPDIR");
    if (before) tmpdir_before_ = before;
    ::setenv("TMPDIR", scratch_.c_str(), 1);
  }
  void TearDown() override {
    if (tmpdir_before_)
      ::setenv("TMPDIR", tmpdir_before_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // The renders' scratch folders left in a temporary folder of this test's own (other tests may
  // render beside it in the shared one).
  size_t scratch_folders() const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(scratch_))
      if (entry.path().filename().string().starts_with("sivora_sequence_")) ++n;
    return n;
  }
  TempDir dir_;
  MediaFolderRoots roots_;
  fs::path outputs_, scratch_;
  std::optional<std::string> tmpdir_before_;
};

TEST_F(VideoProjectRender, TwoClipsAndASongRenderWithMasteredAudio) {
  const json request = {{"clips", {"/media/outputs/a.mp4", json{{"path", (outputs_ / "b.mp4").string()}}}},
                        {"audio_path", "/api/uploads/song.wav"},
                        {"transition_mode", "hard_cut"},
                        {"width", 384},
                        {"height", 216},
                        {"frame_rate", 12},
                        {"filename_prefix", "Two Clips"},
                        {"audioPlan", {{"normalize", {{"queued", true}}}}}};
  auto result = render_video_project(request, roots_);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->at("filename").get<std::string>().starts_with("two-clips_"));
  EXPECT_EQ(result->at("url"), "/media/outputs/" + result->at("filename").get<std::string>());
  EXPECT_EQ(result->at("mastering_passes"), 2);
  EXPECT_EQ(result->at("audio_sample_rate"), 48000);
  EXPECT_EQ(result->at("clip_count"), 2);
  EXPECT_NEAR(result->at("estimated_output_seconds").get<double>(), 2.5, 1e-9);
  const fs::path out = result->at("path").get<std::string>();
  EXPECT_EQ(out.parent_path(), outputs_);
  auto probe = probe_media_with_ffprobe(out);
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_TRUE(probe->has_audio);
  // Each side of the canvas is at least 384.
  EXPECT_EQ(probe->width, 384u);
  EXPECT_EQ(probe->height, 384u);
  EXPECT_NEAR(probe->duration_seconds, 2.5, 0.15);
  auto rate = run_command_with_timeout("ffprobe",
                                       {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                        "stream=sample_rate", "-of", "csv=p=0", out.string()},
                                       std::chrono::seconds(20));
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->out, "48000");
  // The render's scratch folder went with it.
  EXPECT_EQ(scratch_folders(), 0u);

  // A second render of the same request in the same second gets a name of its own.
  const json quick = {{"clips", {"b.mp4"}}, {"filename_prefix", "Two Clips"}, {"frame_rate", 12}};
  auto first = render_video_project(quick, roots_);
  auto second = render_video_project(quick, roots_);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->at("filename"), second->at("filename"));
  EXPECT_EQ(second->at("mastering_passes"), 0);
  auto silent = probe_media_with_ffprobe(second->at("path").get<std::string>());
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->has_audio);
}

TEST_F(VideoProjectRender, CrossfadesShortenTheOutputByTheOverlap) {
  auto result = render_video_project({{"clips", {"a.mp4", "b.mp4"}},
                                      {"transition_mode", "dissolve"},
                                      {"transition_overlap", 0.5},
                                      {"frame_rate", 12},
                                      {"width", 384},
                                      {"height", 216},
                                      {"audio_url", "song.wav"}},
                                     roots_);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->at("transition_mode"), "dissolve");
  EXPECT_NEAR(result->at("estimated_output_seconds").get<double>(), 2.0, 1e-9);
  auto probe = probe_media_with_ffprobe(result->at("path").get<std::string>());
  ASSERT_TRUE(probe);
  EXPECT_NEAR(probe->duration_seconds, 2.0, 0.15);
  EXPECT_TRUE(probe->has_audio);
}

TEST_F(VideoProjectRender, RefusesInputsOutsideTheMediaFoldersAndNonMediaFiles) {
  // A real clip outside every media folder.
  const fs::path outside = dir_.path() / "elsewhere" / "c.mp4";
  fs::create_directories(outside.parent_path());
  ASSERT_TRUE(make_clip(outside, 1.0));
  // A concat list dressed as a clip inside the outputs folder: it would make ffmpeg read other files.
  std::ofstream(outputs_ / "list.mp4") << "ffconcat version 1.0\nfile '" << outside.string() << "'\n";
  const size_t files_before = std::distance(fs::directory_iterator(outputs_), fs::directory_iterator());
  struct Case {
    json request;
    std::string error;
  };
  const Case cases[] = {
      {{{"clips", {""}}}, "at least one clip path is required to render a video project"},
      {{{"clips", {outside.string()}}}, "clip was not found locally: " + outside.string()},
      {{{"clips", {"a.mp4", "/etc/passwd"}}}, "clip was not found locally: /etc/passwd"},
      {{{"clips", {"list.mp4"}}}, "clip was not found locally: list.mp4"},
      {{{"clips", {"a.mp4"}}, {"audio_clips", {{{"url", outside.string()}}}}},
       "audio clip was not found locally: " + outside.string()},
      {{{"clips", {"a.mp4"}}, {"audio_url", "/etc/hostname"}}, "audio was not found locally: /etc/hostname"},
  };
  for (const Case& c : cases) {
    auto result = render_video_project(c.request, roots_);
    ASSERT_FALSE(result) << c.request.dump();
    EXPECT_EQ(result.error().message, c.error);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(outputs_), fs::directory_iterator()), files_before);
}

// A media outputs folder that cannot be made fails the render with the system's reason, once.
TEST_F(VideoProjectRender, AnOutputsFolderThatCannotBeMadeSaysWhy) {
  fs::rename(outputs_ / "a.mp4", uploads_dir(roots_) / "a.mp4");
  fs::remove_all(outputs_);
  std::ofstream(outputs_) << "a file where the folder belongs";
  std::error_code reason;
  fs::create_directories(outputs_, reason);
  ASSERT_TRUE(reason);
  auto result = render_video_project({{"clips", {(uploads_dir(roots_) / "a.mp4").string()}}}, roots_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "could not create sequence output directory: " + reason.message());
}

// The concat list holds one escaped line per segment; a list that cannot be written says why.
TEST(ConcatList, WritesOneLinePerSegmentOrSaysWhyNot) {
  TempDir dir;
  const fs::path list = dir.path() / "sequence.ffconcat";
  ASSERT_TRUE(write_concat_list(list, {dir.path() / "segment_000.mp4", "/tmp/it's.mp4"}));
  std::ifstream in(list);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "file '" + (dir.path() / "segment_000.mp4").string() + "'\nfile '/tmp/it'\\''s.mp4'\n");
  const auto refused = write_concat_list(dir.path() / "gone" / "sequence.ffconcat", {list});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, std::string("could not write sequence concat file: ") + std::strerror(ENOENT));
}

}  // namespace
}  // namespace sivo::media::music
