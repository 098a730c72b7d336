#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "media/music/shots/asset_archive.h"
#include "media/music/shots/continuity_frame.h"
#include "media/music/shots/director_identity.h"
#include "media/ops/video_tools.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

MapEnv shot_tool_env(const fs::path& home) {
  MapEnv e;
  const char* path = std::getenv("PATH");
  e.set("HOME", home.string());
  e.set("PATH", path ? path : "/usr/bin:/bin");
  return e;
}

// The raw RGB bytes of one decoded frame: frame `index` of a video, or the only frame of a picture.
std::string rgb_frame(const fs::path& media, std::optional<int> index, const fs::path& out) {
  std::vector<std::string> args{"-y", "-loglevel", "error", "-i", media.string()};
  if (index) args.insert(args.end(), {"-vf", "select=eq(n\\," + std::to_string(*index) + ")"});
  args.insert(args.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out.string()});
  auto run = run_ffmpeg(args, std::chrono::seconds(60));
  EXPECT_TRUE(run && run->success) << (run ? run->err : run.error().message);
  return read_bytes(out);
}

TEST(AssetArchive, FilesACopyUnderASanitizedName) {
  TempDir dir;
  const fs::path project = dir.path() / "project";
  const fs::path source = dir.path() / "frame.JPEG";
  std::ofstream(source) << "jpeg bytes";
  auto filed = archive_asset_into(project, source, "takes/rejected", "director_frame_s1!");
  ASSERT_TRUE(filed) << filed.error().message;
  EXPECT_EQ(*filed, project / "takesrejected" / "director_frame_s1.JPEG");
  EXPECT_EQ(read_bytes(*filed), "jpeg bytes");
  // Archiving the archived file onto itself succeeds without a copy.
  auto again = archive_asset_into(project, *filed, "takesrejected", "director_frame_s1");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *filed);
  EXPECT_EQ(read_bytes(*filed), "jpeg bytes");

  const fs::path bare = dir.path() / "song";
  std::ofstream(bare) << "x";
  EXPECT_EQ(archive_asset_into(project, bare, "sources", "song")->filename(), "song.bin");
  EXPECT_EQ(archive_extension("a.abcdefghijklmnop"), "abcdefghijkl");
  EXPECT_EQ(archive_extension("a.m-p_4"), "mp4");

  const std::string invalid = "Could not archive project asset '" + (dir.path() / "x").string() +
                              "' because its source or destination is invalid";
  EXPECT_EQ(archive_asset_into(project, dir.path() / "x", "sources", "song").error().message, invalid);
  EXPECT_TRUE(archive_asset_into(project, source, "sources", "!!!")
                  .error()
                  .message.starts_with("Could not archive "));
  EXPECT_TRUE(
      archive_asset_into(project, source, "/", "song").error().message.starts_with("Could not archive "));
  EXPECT_TRUE(archive_asset_into(project, dir.path(), "sources", "song")
                  .error()
                  .message.starts_with("Could not archive "));
}

TEST(ContinuitySeek, HeldInsideTheClipAndOneFrameBeforeTheCut) {
  EXPECT_NEAR(continuity_seek_seconds(30, 4.0, 3.0), 3.0 - 1.0 / 30, 1e-12);
  EXPECT_NEAR(continuity_seek_seconds(24, 4.2, 5.0), 4.2 - 1.0 / 24, 1e-12);
  EXPECT_NEAR(continuity_seek_seconds(0.5, 3.0, 2.5), 1.5, 1e-12);
  EXPECT_DOUBLE_EQ(continuity_seek_seconds(10, 0.0, 2.0), 0.0);
  EXPECT_DOUBLE_EQ(continuity_seek_seconds(10, 2.0, 0.0), 0.0);
}

// The frame kept is the decoded frame at the previous shot's planned end, the very pixels the edit
// shows last, not the file's last frame.
TEST(ContinuityFrame, IsThePreviousClipsLastPlannedFrame) {
  TempDir dir;
  const MediaFolderRoots roots{dir.path() / "data", std::nullopt};
  const fs::path outputs = media_outputs_dir(roots);
  fs::create_directories(outputs);
  const fs::path clip = outputs / "clip.mp4";
  auto made = run_ffmpeg({"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10",
                          "-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", clip.string()},
                         std::chrono::seconds(60));
  ASSERT_TRUE(made && made->success);
  const MapEnv env = shot_tool_env(dir.path());
  const ContinuityFrameWait quick{std::chrono::milliseconds(100), std::chrono::milliseconds(2000)};
  auto frame = extract_shot_continuity_frame("/media/outputs/clip.mp4", 1.5, roots, env, nullptr, quick);
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->parent_path(), fs::canonical(outputs));
  EXPECT_TRUE(frame->filename().string().starts_with("sivo_video_continuity_exact_"));
  EXPECT_EQ(frame->extension(), ".png");
  const std::string kept = rgb_frame(*frame, std::nullopt, dir.path() / "kept.rgb");
  ASSERT_EQ(kept.size(), 320u * 180u * 3u);
  EXPECT_EQ(kept, rgb_frame(clip, 14, dir.path() / "f14.rgb")) << "not the frame at 1.4 s";
  EXPECT_NE(kept, rgb_frame(clip, 19, dir.path() / "f19.rgb"));
  EXPECT_NE(kept, rgb_frame(clip, 13, dir.path() / "f13.rgb"));

  // A planned length beyond the clip is held to the clip's own last frame.
  auto longer = extract_shot_continuity_frame(clip.string(), 9.0, roots, env, nullptr, quick);
  ASSERT_TRUE(longer) << longer.error().message;
  EXPECT_EQ(rgb_frame(*longer, std::nullopt, dir.path() / "last.rgb"),
            rgb_frame(clip, 19, dir.path() / "f19b.rgb"));
}

TEST(ContinuityFrame, RefusesClipsOutsideTheMediaFoldersAndNonVideoFiles) {
  TempDir dir;
  const MediaFolderRoots roots{dir.path() / "data", std::nullopt};
  const fs::path outputs = media_outputs_dir(roots);
  fs::create_directories(outputs);
  const MapEnv env = shot_tool_env(dir.path());
  const fs::path outside = dir.path() / "outside.mp4";
  ASSERT_TRUE(run_ffmpeg({"-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=red:size=64x36:rate=8",
                          "-t", "1", "-pix_fmt", "yuv420p", outside.string()},
                         std::chrono::seconds(60))
                  ->success);
  auto refused = extract_shot_continuity_frame(outside.string(), 1.0, roots, env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Previous clip '" + outside.string() + "' was not found");
  // A concat list dressed as a clip would make ffmpeg read files it names: refused before ffmpeg.
  std::ofstream(outputs / "list.mp4") << "ffconcat version 1.0\nfile '" << outside.string() << "'\n";
  auto listed =
      extract_shot_continuity_frame((outputs / "list.mp4").string(), 1.0, roots, env, nullptr,
                                    {std::chrono::milliseconds(100), std::chrono::milliseconds(500)});
  ASSERT_FALSE(listed);
  int pngs = 0;
  for (const auto& entry : fs::directory_iterator(outputs)) pngs += entry.path().extension() == ".png";
  EXPECT_EQ(pngs, 0) << listed.error().message;
}

// ffmpeg's error is kept to 500 characters, not bytes: an accented error keeps its full length.
TEST(ContinuityFrame, AFailedExtractionKeepsFiveHundredCharactersOfTheError) {
  TempDir dir;
  const MediaFolderRoots roots{dir.path() / "data", std::nullopt};
  const fs::path outputs = media_outputs_dir(roots);
  fs::create_directories(outputs);
  const fs::path clip = outputs / "clip.mp4";
  ASSERT_TRUE(run_ffmpeg({"-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=red:size=64x36:rate=8", "-t",
                          "1", "-pix_fmt", "yuv420p", clip.string()},
                         std::chrono::seconds(60))
                  ->success);
  // A stand-in ffmpeg ahead of the real one (ffprobe stays real): no real run fails on demand
  // with a chosen error.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\nprintf '" << accents << "' >&2\nexit 1\n";
  ::chmod((bin / "ffmpeg").c_str(), 0755);
  MapEnv env = shot_tool_env(dir.path());
  env.set("PATH", bin.string() + ":" + *env.get("PATH"));
  auto failed = extract_shot_continuity_frame(clip.string(), 0.5, roots, env, nullptr,
                                              {std::chrono::milliseconds(50), std::chrono::milliseconds(500)});
  ASSERT_FALSE(failed);
  const std::string& message = failed.error().message;
  ASSERT_TRUE(message.starts_with("Could not extract the continuity frame at ")) << message;
  const size_t tail = message.rfind("': ");
  ASSERT_NE(tail, std::string::npos);
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "\xc3\xa9";
  const std::string kept = message.substr(tail + 3);
  EXPECT_TRUE(kept == expected) << text::char_count(kept) << " characters kept";
}

// The still frame becomes a one-second 8 fps H.264 probe the face gate reads; the probe is gone
// afterwards, whatever the gate said.
TEST(DirectorFrameIdentity, TheGateJudgesAStillThroughAShortProbeClip) {
  TempDir dir;
  const MediaFolderRoots roots{dir.path() / "data", std::nullopt};
  const fs::path uploads = uploads_dir(roots);
  fs::create_directories(uploads);
  ASSERT_TRUE(run_ffmpeg({"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90",
                          "-frames:v", "1", (uploads / "frame.png").string()},
                         std::chrono::seconds(60))
                  ->success);
  std::ofstream(uploads / "face.png") << "png";
  const fs::path scratch = dir.path() / "scratch";
  fs::create_directories(scratch);
  // The face gate's interpreter: records the probe's frame count and size, then answers.
  const fs::path python = dir.path() / "face-python";
  const fs::path seen = dir.path() / "seen.txt";
  const fs::path answer = dir.path() / "answer.json";
  const fs::path code = dir.path() / "code";
  std::ofstream(python) << "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = --video ] && v=\"$2\"; shift; done\n"
                        << "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                        << "stream=codec_name,nb_read_frames,r_frame_rate -of csv=p=0 \"$v\" > '"
                        << seen.string() << "'\necho \"$v\" >> '" << seen.string() << "'\ncat '"
                        << answer.string() << "'\nexit $(cat '" << code.string() << "')\n";
  ::chmod(python.c_str(), 0755);
  MapEnv env = shot_tool_env(dir.path());
  env.set("SIVO_FACE_QC_PYTHON", python.string());

  std::ofstream(answer) << R"({"ok": true, "similarity": 0.71})";
  std::ofstream(code) << "0";
  auto passed = preflight_director_frame_identity("/api/uploads/frame.png", {"/api/uploads/face.png"},
                                                  scratch, roots, env);
  ASSERT_TRUE(passed) << passed.error().message;
  EXPECT_EQ((*passed)["similarity"], 0.71);
  std::ifstream in(seen);
  std::string stream, probe;
  std::getline(in, stream);
  std::getline(in, probe);
  EXPECT_EQ(stream, "h264,8/1,8");
  EXPECT_EQ(fs::path(probe).parent_path(), scratch);
  EXPECT_FALSE(fs::exists(probe));

  std::ofstream(answer) << R"({"ok": false, "reason": "different person"})";
  std::ofstream(code) << "1";
  auto rejected = preflight_director_frame_identity("/api/uploads/frame.png", {"/api/uploads/face.png"},
                                                    scratch, roots, env);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().message.starts_with("Director frame failed identity preflight: "))
      << rejected.error().message;
  EXPECT_TRUE(fs::is_empty(scratch));

  // A frame ffmpeg cannot read is the prepare error with ffmpeg's own words; nothing is judged.
  std::ofstream(uploads / "broken.png") << "not a picture";
  fs::remove(seen);
  auto broken = preflight_director_frame_identity("/api/uploads/broken.png", {"/api/uploads/face.png"},
                                                  scratch, roots, env);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Could not prepare director-frame identity probe: "));
  EXPECT_GT(broken.error().message.size(),
            std::string("Could not prepare director-frame identity probe: ").size());
  EXPECT_LE(broken.error().message.size(),
            std::string("Could not prepare director-frame identity probe: ").size() + 500);
  EXPECT_FALSE(fs::exists(seen));
}

// ffmpeg's words in the prepare error are cut to 500 characters, not bytes: an accented error
// keeps its full length and stays valid text.
TEST(DirectorFrameIdentity, APrepareErrorKeepsFiveHundredCharactersOfFfmpegsWords) {
  TempDir dir;
  const MediaFolderRoots roots{dir.path() / "data", std::nullopt};
  const fs::path uploads = uploads_dir(roots);
  fs::create_directories(uploads);
  std::ofstream(uploads / "frame.png") << "png";
  const fs::path scratch = dir.path() / "scratch";
  fs::create_directories(scratch);
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\nprintf '" << accents << "' >&2\nexit 1\n";
  ::chmod((bin / "ffmpeg").c_str(), 0755);
  MapEnv env = shot_tool_env(dir.path());
  env.set("PATH", bin.string() + ":" + *env.get("PATH"));
  auto failed = preflight_director_frame_identity("/api/uploads/frame.png", {"/api/uploads/face.png"},
                                                  scratch, roots, env);
  ASSERT_FALSE(failed);
  const std::string prefix = "Could not prepare director-frame identity probe: ";
  ASSERT_TRUE(failed.error().message.starts_with(prefix)) << failed.error().message;
  const std::string kept = failed.error().message.substr(prefix.size());
  EXPECT_EQ(text::char_count(kept), 500u);
  EXPECT_TRUE(kept == accents.substr(0, 1000)) << "whole characters only";
}

}  // namespace
}  // namespace sivo::media::music
