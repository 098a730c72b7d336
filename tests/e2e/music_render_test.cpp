// Joining clips into one video through the built node: the sequence route renders clips from the
// media folders under a song (real ffmpeg, a sox song), refuses clips from anywhere else and asks
// for the caller's token; the storyboard route renders its shots with keyframe motion, each later
// shot opening on the last frame of the one before, and joins them.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "video_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace video_test;

// A clip of ffmpeg's `source` in `folder`.
void make_clip(const fs::path& file, const std::string& source, double seconds) {
  command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i '" + source +
                 (source.find('=') == std::string::npos ? "=" : ":") +
                 "s=320x180:r=24:d=" + std::to_string(seconds) +
                 "' -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + file.string() + "'");
}

// A stereo 48 kHz song: a tone with a click twice a second.
void make_song(const fs::path& file, double seconds) {
  const std::string length = std::to_string(seconds);
  command_output("sox -n -r 48000 -c 2 '" + file.string() + "' synth " + length + " sine 220 synth " +
                 length + " square amod 2 gain -n -3");
}

struct RenderNode : VideoNode {
  RenderNode() : VideoNode({"sd-turbo-q8.gguf"}) {
    fs::create_directories(outputs);
    fs::create_directories(uploads);
  }
  fs::path uploads = work.path() / "share" / "app.sivora.desktop" / "uploads";
  json sequence(const json& body) {
    auto reply = post_json_with_local_key(port, key, "/api/generate/video/sequence", body.dump(), 120s);
    if (!reply) return json{{"transport", "failed"}};
    EXPECT_EQ(reply->status, 200) << reply->body;
    return json::parse(reply->body);
  }
};

TEST(MusicRender, ASequenceOfTwoClipsAndASongRendersWithAudio) {
  RenderNode n;
  make_clip(n.outputs / "one.mp4", "testsrc2", 1.5);
  make_clip(n.outputs / "two.mp4", "color=c=blue", 1.0);
  make_song(n.uploads / "song.wav", 4);
  const json answer = n.sequence({{"clips", {"/media/outputs/one.mp4", "/media/outputs/two.mp4"}},
                                  {"audio_url", "/api/uploads/song.wav"},
                                  {"transition_mode", "hard_cut"},
                                  {"width", 384},
                                  {"height", 384},
                                  {"frame_rate", 12}});
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump(2);
  EXPECT_EQ(answer["audio_attached"], true);
  EXPECT_EQ(answer["mastering_passes"], 1);
  const fs::path file = published(n, answer);
  ASSERT_TRUE(fs::is_regular_file(file)) << file;
  EXPECT_TRUE(file.filename().string().starts_with("sivo_sequence_"));
  const json streams =
      json::parse(command_output("ffprobe -v error -show_entries stream=codec_type,sample_rate "
                                 "-show_entries format=duration -of json '" +
                                 file.string() + "'"));
  bool audio = false;
  for (const json& s : streams["streams"])
    if (s["codec_type"] == "audio") audio = s["sample_rate"] == "48000";
  EXPECT_TRUE(audio) << streams.dump();
  // The song is longer than the edit: the audio is cut to the 2.5 s of the clips.
  EXPECT_NEAR(std::stod(streams["format"]["duration"].get<std::string>()), 2.5, 0.15);
  // The file is served where its URL says.
  auto served = http_get(n.port, answer["url"].get<std::string>());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body.size(), fs::file_size(file));
}

TEST(MusicRender, AClipOutsideTheMediaFoldersIsRefusedAndTheTokenIsNeeded) {
  RenderNode n;
  make_clip(n.outputs / "one.mp4", "testsrc2", 1.0);
  const fs::path outside = n.work.path() / "private" / "secret.mp4";
  fs::create_directories(outside.parent_path());
  make_clip(outside, "testsrc2", 1.0);
  EXPECT_EQ(n.sequence({{"clips", {"/media/outputs/one.mp4", outside.string()}}}),
            json({{"error", "clip was not found locally: " + outside.string()}}));
  EXPECT_EQ(n.sequence({{"clips", json::array()}}),
            json({{"error", "at least one clip path is required to render a video project"}}));
  // Nothing was written for either refusal.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(n.outputs)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);

  auto anonymous =
      http_send(n.port, "POST", "/api/generate/video/sequence", {{"Content-Type", "application/json"}},
                json({{"clips", {"/media/outputs/one.mp4"}}}).dump());
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  auto anonymous_storyboard =
      http_send(n.port, "POST", "/api/generate/video/storyboard", {{"Content-Type", "application/json"}},
                json({{"shots", {{{"prompt", "x"}}}}}).dump());
  ASSERT_TRUE(anonymous_storyboard);
  EXPECT_EQ(anonymous_storyboard->status, 401);
}

// ffmpeg's SSIM of two pictures (1: the same picture).
double ssim(const fs::path& a, const fs::path& b) {
  const std::string out =
      command_output("ffmpeg -nostdin -hide_banner -i '" + a.string() + "' -i '" + b.string() +
                     "' -lavfi '[0:v]scale=320:180[x];[1:v]scale=320:180[y];[x][y]ssim' -f null - "
                     "2>&1");
  const size_t at = out.find("All:");
  return at == std::string::npos ? -1 : std::stod(out.substr(at + 4));
}

// One frame of a clip: its first, or its last.
fs::path frame_of(const fs::path& clip, bool last, const fs::path& out) {
  command_output(std::string("ffmpeg -nostdin -loglevel error -y ") + (last ? "-sseof -0.3 " : "") + "-i '" +
                 clip.string() + "' -frames:v 1 -update 1 '" + out.string() + "'");
  return out;
}

TEST(MusicRender, AThreeShotStoryboardOpensEachShotOnTheLastFrameBeforeIt) {
  RenderNode n;
  const std::string first = n.upload_png(640, 360);
  ASSERT_FALSE(first.empty());
  const json body = {{"shots",
                      {{{"prompt", "a test card drifting"}, {"first_frame_path", first}},
                       {{"prompt", "the card drifts on"}},
                       {{"prompt", "the card settles"}}}},
                     {"engine", "sd_keyframe_motion"},
                     {"width", 320},
                     {"height", 180},
                     {"seconds", 1},
                     {"fps", 12},
                     {"sequence_width", 384},
                     {"sequence_height", 384},
                     {"sequence_frame_rate", 12},
                     {"transition_mode", "hard_cut"}};
  auto reply = post_json_with_local_key(n.port, n.key, "/api/generate/video/storyboard", body.dump(), 180s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const json answer = json::parse(reply->body);
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump(2);
  EXPECT_EQ(answer["auto_planned"], false);
  const json clips = answer["clips"];
  ASSERT_EQ(clips.size(), 3u) << answer.dump(2);
  EXPECT_EQ(clips[0]["continuity_reference_used"], false);
  EXPECT_EQ(clips[1]["continuity_reference_used"], true);
  EXPECT_EQ(clips[2]["continuity_reference_used"], true);
  for (size_t k = 1; k < 3; ++k) {
    const fs::path before = clips[k - 1]["path"].get<std::string>(),
                   clip = clips[k]["path"].get<std::string>();
    const fs::path last = frame_of(before, true, n.work.path() / ("last_" + std::to_string(k) + ".png"));
    const fs::path opening = frame_of(clip, false, n.work.path() / ("first_" + std::to_string(k) + ".png"));
    ASSERT_TRUE(fs::is_regular_file(last) && fs::is_regular_file(opening)) << before << " " << clip;
    EXPECT_GT(ssim(last, opening), 0.85) << "shot " << k;
  }
  // Every still came from the shots themselves: the media runtime drew none.
  EXPECT_TRUE(n.lines_of(".requests.jsonl").empty());
  // The clips were joined into one sequence at the asked size.
  ASSERT_TRUE(answer["sequence"].is_object());
  ASSERT_EQ(answer["sequence"].value("ok", false), true) << answer["sequence"].dump();
  EXPECT_EQ(answer["sequence"]["clip_count"], 3);
  EXPECT_EQ(answer["sequence"]["width"], 384);

  // A plan only renders nothing.
  auto planned = post_json_with_local_key(
      n.port, n.key, "/api/generate/video/storyboard",
      json({{"prompt", "a concert crowd"}, {"duration_seconds", 30}, {"plan_only", true}}).dump(), 20s);
  ASSERT_TRUE(planned);
  const json plan = json::parse(planned->body);
  ASSERT_TRUE(plan.is_object()) << planned->body;
  EXPECT_EQ(plan["planned"], true) << plan.dump();
  EXPECT_EQ(plan["generation_defaults"]["transition_mode"], "hard_cut");
  EXPECT_EQ(plan["clip_count"], plan["shots"].size());
  EXPECT_GT(plan["clip_count"].get<int>(), 0);
  auto nothing = post_json_with_local_key(n.port, n.key, "/api/generate/video/storyboard",
                                          json({{"prompt", "x"}}).dump(), 10s);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(
      json::parse(nothing->body),
      json({{"error", "shots[] is required, or provide prompt + duration_seconds for auto storyboarding"}}));
}

TEST(MusicRender, AFailingShotStopsTheStoryboardAndKeepsTheClipsBeforeIt) {
  RenderNode n;
  const std::string first = n.upload_png(640, 360);
  ASSERT_FALSE(first.empty());
  const json body = {{"shots",
                      {{{"prompt", "a test card"}, {"first_frame_path", first}},
                       {{"prompt", "the card again"}},
                       {{"prompt", "a broken shot"}, {"engine", "no_such_engine"}}}},
                     {"engine", "sd_keyframe_motion"},
                     {"width", 320},
                     {"height", 180},
                     {"seconds", 1},
                     {"fps", 8}};
  auto reply = post_json_with_local_key(n.port, n.key, "/api/generate/video/storyboard", body.dump(), 180s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const json answer = json::parse(reply->body);
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Unknown video engine 'no_such_engine'."))
      << answer.dump(2);
  EXPECT_EQ(answer["shot_index"], 2);
  ASSERT_EQ(answer["shots_completed"].size(), 2u);
  // The clips already made stay in the media folder; no sequence was joined.
  for (const json& clip : answer["shots_completed"])
    EXPECT_TRUE(fs::is_regular_file(clip["path"].get<std::string>())) << clip.dump();
  EXPECT_FALSE(answer.contains("sequence"));
}

}  // namespace
}  // namespace sivo::e2e
