// A video asked for in chat through the built node: the socket turn routed as a video request is
// rendered by the node's video job (mini-SD frame synthesis on the stand-in media runtime, ffmpeg
// joining the stills), and its one "done" links the checked MP4 of the length the words asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ChatSocketVideo : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    media_ = std::make_unique<TempDir>();
    fs::create_directories(media_->path() / "bin");
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/sd_server_standin.py",
                  media_->path() / "bin" / "sd-server");
    ::chmod((media_->path() / "bin" / "sd-server").c_str(), 0700);
    node_extra_env_ = {{"SIVO_SD_SERVER_BIN", (media_->path() / "bin" / "sd-server").string()},
                       {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(free_port())},
                       {"SIVO_MEDIA_RENDER_LOCK", (media_->path() / "render.lock").string()}};
    ChatSocketNode::SetUpTestSuite();
    // The image model the runtime renders the stills with; model folders are read per request.
    const fs::path model = work_->path() / "data" / "models" / "sd-turbo-q8.gguf";
    std::ofstream(model) << "media weights";
    fs::resize_file(model, 4096);
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    node_extra_env_.clear();
    media_.reset();
  }
  static inline std::unique_ptr<TempDir> media_;
};

TEST_F(ChatSocketVideo, AClipOfTheSpokenLengthArrivesInTheDoneEvent) {
  const int64_t cid = new_conversation("video");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  json frame = chat_frame("a 5 second clip of waves", cid, "video-1");
  frame["semantic_intent"] = {{"intent", "media_generate_video"}, {"confidence", 0.95}};
  ASSERT_TRUE(chat->send_json(frame));
  const auto done = chat->read_until_type("done", 240s);
  ASSERT_TRUE(done.found) << node_->output();
  EXPECT_NE(joined_tokens(done.events).find("Generating video locally...\n"), std::string::npos);
  const json& last = done.events.back();
  const std::string url = last.value("video_url", "");
  ASSERT_TRUE(url.starts_with("/media/outputs/sivo_mini_sd_video_") && url.ends_with(".mp4"))
      << last.dump(2) << node_->output();
  EXPECT_EQ(last["engine"], "mini_sd_video");
  EXPECT_TRUE(last["content"].get<std::string>().starts_with("Done \u2014 here's your local video."));
  const fs::path clip = work_->path() / "share" / "sivora" / "outputs" / url.substr(url.rfind('/') + 1);
  ASSERT_TRUE(fs::is_regular_file(clip)) << clip;
  // Five seconds, as the words said.
  const std::string duration = command_output(
      "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + clip.string() + "'");
  EXPECT_NEAR(std::stod(duration), 5.0, 0.3) << duration;
  const json saved = messages_of(cid, 2);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_NE(saved[1].dump().find(url), std::string::npos) << saved.dump(2);
}

// What the routing read as the clip's subject is what is rendered and named, not the words the
// person wrapped it in: the length comes from the reading too.
TEST_F(ChatSocketVideo, TheRoutingsReadingOfTheClipIsWhatIsRendered) {
  const int64_t cid = new_conversation("video-read");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  json frame = chat_frame("could you make that clip we talked about earlier", cid, "video-read-1");
  frame["semantic_intent"] = {{"intent", "media_generate_video"},
                              {"confidence", 0.95},
                              {"media_prompt_en", "a 2 second clip of a lighthouse"}};
  ASSERT_TRUE(chat->send_json(frame));
  const auto done = chat->read_until_type("done", 240s);
  ASSERT_TRUE(done.found) << node_->output();
  const json& last = done.events.back();
  EXPECT_TRUE(last["content"].get<std::string>().ends_with("\n\nPrompt: a 2 second clip of a lighthouse"))
      << last.dump(2);
  const std::string url = last.value("video_url", "");
  ASSERT_FALSE(url.empty()) << last.dump(2) << node_->output();
  const fs::path clip = work_->path() / "share" / "sivora" / "outputs" / url.substr(url.rfind('/') + 1);
  const std::string duration = command_output(
      "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + clip.string() + "'");
  EXPECT_NEAR(std::stod(duration), 2.0, 0.3) << duration;
}

// A clip asked for while another renders is told where it stands: the machine is making the first
// video, this one starts when that finishes; both clips arrive, one after the other.
TEST_F(ChatSocketVideo, AClipAskedForWhileAnotherRendersIsToldItWaits) {
  const int64_t first_cid = new_conversation("video-first");
  const int64_t second_cid = new_conversation("video-second");
  ASSERT_GT(first_cid, 0);
  ASSERT_GT(second_cid, 0);
  auto first = open_chat(owner_token_);
  auto second = open_chat(owner_token_);
  ASSERT_TRUE(first && second);
  json ask_first = chat_frame("a 3 second clip of a lighthouse", first_cid, "video-wait-1");
  ask_first["semantic_intent"] = {{"intent", "media_generate_video"}, {"confidence", 0.95}};
  json ask_second = chat_frame("a 2 second clip of a harbour", second_cid, "video-wait-2");
  ask_second["semantic_intent"] = ask_first["semantic_intent"];
  ASSERT_TRUE(first->send_json(ask_first));
  // The first turn has its place once it says it is generating; the second asks after that.
  const auto started = first->read_until_type("token", 120s);
  ASSERT_TRUE(started.found) << node_->output();
  EXPECT_EQ(count_of(started.events, "info"), 0u) << "nothing ran before the first clip";
  ASSERT_TRUE(second->send_json(ask_second));
  const auto waited = second->read_until_type("done", 240s);
  ASSERT_TRUE(waited.found) << node_->output();
  std::vector<std::string> infos;
  for (const json& e : waited.events)
    if (e.value("type", "") == "info") infos.push_back(e.value("content", ""));
  EXPECT_EQ(infos,
            std::vector<std::string>{
                "I'm running a video render right now, so this one starts as soon as that finishes.\n"})
      << node_->output();
  EXPECT_FALSE(waited.events.back().value("video_url", "").empty()) << waited.events.back().dump(2);
  const auto done = first->read_until_type("done", 240s);
  ASSERT_TRUE(done.found) << node_->output();
  EXPECT_FALSE(done.events.back().value("video_url", "").empty()) << done.events.back().dump(2);
}

// The clip's size follows the person's stored video defaults: the resolution saved in their
// settings is resolved for the video graphs (on LTX's 32-pixel grid, as no Wan model is installed)
// and the frames are rendered at that shape, fitted to the mini-SD road's 512-pixel long side.
TEST_F(ChatSocketVideo, TheStoredVideoSizeShapesTheClip) {
  ASSERT_TRUE(write_node_setting(work_->path() / "data" / "sivora.db", 1, "swarm_settings",
                                 json{{"comfyui_video_resolution", "640x360"}}.dump()));
  const int64_t cid = new_conversation("video-size");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  json frame = chat_frame("a 2 second clip of rain", cid, "video-2");
  frame["semantic_intent"] = {{"intent", "media_generate_video"}, {"confidence", 0.95}};
  ASSERT_TRUE(chat->send_json(frame));
  const auto done = chat->read_until_type("done", 240s);
  ASSERT_TRUE(done.found) << node_->output();
  const std::string url = done.events.back().value("video_url", "");
  ASSERT_FALSE(url.empty()) << done.events.back().dump(2) << node_->output();
  const fs::path clip = work_->path() / "share" / "sivora" / "outputs" / url.substr(url.rfind('/') + 1);
  // 640 x 352 on the grid, then 512 x 282.
  EXPECT_EQ(command_output("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 '" +
                           clip.string() + "'"),
            "512,282\n");
  ASSERT_TRUE(write_node_setting(work_->path() / "data" / "sivora.db", 1, "swarm_settings", std::nullopt));
}

}  // namespace
}  // namespace sivo::e2e
