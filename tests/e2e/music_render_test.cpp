// Joining clips into one video through the built node: the sequence route renders clips from the
// media folders under a song (real ffmpeg, a sox song), refuses clips from anywhere else and asks
// for the caller's token.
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
                 (source.find('=') == std::string::npos ? "=" : ":") + "s=320x180:r=24:d=" +
                 std::to_string(seconds) + "' -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + file.string() +
                 "'");
}

// A stereo 48 kHz song: a tone with a click twice a second.
void make_song(const fs::path& file, double seconds) {
  const std::string length = std::to_string(seconds);
  command_output("sox -n -r 48000 -c 2 '" + file.string() + "' synth " + length + " sine 220 synth " + length +
                 " square amod 2 gain -n -3");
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
  const json streams = json::parse(command_output("ffprobe -v error -show_entries stream=codec_type,sample_rate "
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

  auto anonymous = http_send(n.port, "POST", "/api/generate/video/sequence",
                                {{"Content-Type", "application/json"}},
                                json({{"clips", {"/media/outputs/one.mp4"}}}).dump());
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
}

}  // namespace
}  // namespace sivo::e2e
