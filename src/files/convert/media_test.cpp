#include "files/convert/media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/text.h"

namespace sivo::files {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

// A stand-in tool: a shell script, since no real ffmpeg fails with chosen output on demand.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path file = dir.path() / name;
  std::ofstream(file) << "#!/bin/sh\n" << body;
  ::chmod(file.c_str(), 0755);
  return file;
}

// 600 two-byte characters: a cut counted in bytes would keep half as many characters.
const std::string kLongAccents = [] {
  std::string s;
  for (int i = 0; i < 600; ++i) s += "\xc3\xa9";
  return s;
}();

TEST(MediaTools, FailureTextsKeepTheirCharacterCounts) {
  TempDir dir;
  fs::create_directories(dir.path() / "work");
  std::ofstream(dir.path() / "accents.txt") << kLongAccents;
  MediaTools tools;
  tools.ffprobe = script(dir, "ffprobe", "cat '" + (dir.path() / "accents.txt").string() + "'\n");
  tools.ffmpeg = script(dir, "ffmpeg", "cat '" + (dir.path() / "accents.txt").string() + "' >&2\nexit 1\n");
  const fs::path video = dir.path() / "clip.mov";
  std::ofstream(video) << "not a video";

  const auto probed = probe_media(video, tools);
  EXPECT_EQ(probed.value("detail", ""), "ffprobe output parse error");
  EXPECT_EQ(text::char_count(probed.value("raw", "")), 500u);

  const MediaBytes failed = transcode_to_mp4(video, tools, dir.path() / "work");
  EXPECT_EQ(failed.status, 500);
  ASSERT_TRUE(failed.body.starts_with("ffmpeg failed: ")) << failed.body;
  EXPECT_EQ(text::char_count(failed.body), std::string("ffmpeg failed: ").size() + 300);
}

// A thumbnail is whatever frame file the run left: the run's status is not what decides.
TEST(MediaTools, AThumbnailIsTheFrameFileTheRunLeft) {
  TempDir dir;
  fs::create_directories(dir.path() / "work");
  const fs::path video = dir.path() / "clip.mp4";
  std::ofstream(video) << "not a video";
  struct Case {
    const char* name;
    std::string body;  // the stand-in ffmpeg; its last argument is the output file
    int status;
    std::string answer;
  } cases[] = {
      {"fails without a frame", "echo broken >&2\nexit 1\n", 404, "Thumbnail generation failed"},
      {"succeeds without a frame", "exit 0\n", 404, "Thumbnail generation failed"},
      {"leaves a frame and a failure", "for a; do out=$a; done\nprintf JPEG > \"$out\"\nexit 1\n", 200, "JPEG"},
  };
  for (const auto& c : cases) {
    MediaTools tools;
    tools.ffmpeg = script(dir, std::string("ffmpeg-") + std::to_string(&c - cases), c.body);
    const MediaBytes made = video_thumbnail(video, 200, tools, dir.path() / "work");
    EXPECT_EQ(made.status, c.status) << c.name;
    EXPECT_EQ(made.body, c.answer) << c.name;
  }
  MediaTools none;
  const MediaBytes missing = video_thumbnail(video, 200, none, dir.path() / "work");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Thumbnail generation failed");
}

TEST(MediaTools, ATranscodeThatLeavesNoFileSaysItCouldNotReadIt) {
  TempDir dir;
  fs::create_directories(dir.path() / "work");
  const fs::path video = dir.path() / "clip.mov";
  std::ofstream(video) << "not a video";
  MediaTools tools;
  tools.ffmpeg = script(dir, "ffmpeg", "exit 0\n");
  const MediaBytes made = transcode_to_mp4(video, tools, dir.path() / "work");
  EXPECT_EQ(made.status, 500);
  EXPECT_TRUE(made.body.starts_with("Read transcoded: ")) << made.body;
}

}  // namespace
}  // namespace sivo::files
