// Watching a video from chat through the built node: the tiny model on the chat lane is held to a
// watch_video call, the node samples the clip's frames with ffmpeg and reads its speech (spoken by
// espeak-ng here) with the installed whisper.cpp road; without a vision model it says it could not
// see the picture, and the kept stills land in the uploads folder. A link to this machine is
// refused by the fetcher's screen.
#include <gtest/gtest.h>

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

std::string only_sentence(const std::string& text) {
  std::string literal;
  for (char c : text) {
    if (c == '"' || c == '\\') literal += '\\';
    literal += c;
  }
  return "root ::= \"" + literal + "\"";
}

// The clip the grammar's call names: in the node's media outputs folder.
fs::path clip_path(const fs::path& work) {
  return work / "share" / "sivora" / "outputs" / "harbour-talk.mp4";
}

class ChatSocketWatch : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    clip_home_ = std::make_unique<TempDir>();
    // The work folder is made by the base set-up; the call names the clip by its media URL.
    const json call = {
        {"name", "watch_video"},
        {"arguments",
         {{"source", "/media/outputs/harbour-talk.mp4"}, {"keep_frames", true}, {"moments", 3}}}};
    engine_extra_args_ = {"--grammar", only_sentence(call.dump())};
    ChatSocketNode::SetUpTestSuite();
    const fs::path clip = clip_path(work_->path());
    fs::create_directories(clip.parent_path());
    const fs::path speech = clip_home_->path() / "speech.wav";
    command_output(
        "espeak-ng -s 130 -w '" + speech.string() +
        "' 'The ferry leaves the harbour at nine in the morning, and the fishing boats come back at noon.'");
    command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=10 -i '" +
                   speech.string() + "' -shortest -c:v libx264 -pix_fmt yuv420p -c:a aac '" + clip.string() +
                   "'");
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
    clip_home_.reset();
  }
  static inline std::unique_ptr<TempDir> clip_home_;
};

TEST_F(ChatSocketWatch, TheClipIsWatchedFromItsFramesAndSpeech) {
  ASSERT_TRUE(fs::is_regular_file(clip_path(work_->path())));
  const int64_t cid = new_conversation("watch");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("what is said in my harbour clip?", cid, "watch-1")));
  const auto done = chat->read_until_type("done", 400s);
  ASSERT_TRUE(done.found) << node_->output();
  const std::string out = node_->output();
  const size_t line = out.find("[ChatTools] watch_video: ");
  ASSERT_NE(line, std::string::npos) << out;
  const std::string report = out.substr(line, out.find('\n', line) - line);
  // No vision model on this node: it says so, and still reports what was heard.
  EXPECT_NE(report.find("I could not SEE \"harbour-talk\" (0m"), std::string::npos) << report;
  EXPECT_NE(report.find("the vision lane is unavailable"), std::string::npos) << report;
  // The whole spoken sentence (93 characters) was heard, give or take the recogniser's spelling.
  const size_t heard_at = report.find("(heard ");
  ASSERT_NE(heard_at, std::string::npos) << report;
  EXPECT_GE(std::stoi(report.substr(heard_at + 7)), 60) << report;
  EXPECT_NE(report.find("3 stills kept"), std::string::npos) << report;
  size_t stills = 0;
  for (const auto& e : fs::recursive_directory_iterator(work_->path() / "share"))
    stills += e.path().filename().string().starts_with("watch-harbour-talk-") ? 1 : 0;
  EXPECT_EQ(stills, 3u);
  // No work folder of the job is left behind.
  for (const auto& e : fs::recursive_directory_iterator(work_->path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("sivo-watch-")) << e.path();
}

// A link to this machine never reaches a downloader: the one fetcher's screen refuses it.
class ChatSocketWatchLink : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    const json call = {{"name", "watch_video"}, {"arguments", {{"source", "http://127.0.0.1:9/clip.mp4"}}}};
    engine_extra_args_ = {"--grammar", only_sentence(call.dump())};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }
};

TEST_F(ChatSocketWatchLink, ALinkToThisMachineIsRefused) {
  const int64_t cid = new_conversation("watch link");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("watch this clip", cid, "link-1")));
  ASSERT_TRUE(chat->read_until_type("done", 240s).found) << node_->output();
  const std::string out = node_->output();
  EXPECT_NE(
      out.find("[ChatTools] watch_video: Could not watch that video: could not resolve/download the video: "
               "loopback targets are blocked"),
      std::string::npos)
      << out;
}

// A message that carries a video's link is watched before it is answered: the page is told, and
// the same screen refuses a link to this machine, so the answer is written from why it failed.
TEST_F(ChatSocketWatchLink, AMessageWithAVideoLinkIsWatchedBeforeItIsAnswered) {
  const int64_t cid = new_conversation("watch message");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("what happens in http://127.0.0.1:9/talk.mp4?", cid, "link-2")));
  const auto done = chat->read_until_type("done", 240s);
  ASSERT_TRUE(done.found) << node_->output();
  size_t watching = 0;
  for (const json& e : done.events)
    watching += e.value("type", "") == "thinking_progress" &&
                e.value("message", "") == "Watching http://127.0.0.1:9/talk.mp4\u2026";
  EXPECT_EQ(watching, 1u);
  const std::string out = node_->output();
  EXPECT_NE(out.find("[Watch] could not watch http://127.0.0.1:9/talk.mp4: could not resolve/download the "
                     "video: loopback targets are blocked"),
            std::string::npos)
      << out;
  // A message without a video link is not watched.
  ASSERT_TRUE(chat->send_json(chat_frame("what is a good video to watch tonight?", cid, "link-3")));
  const auto plain = chat->read_until_type("done", 240s);
  ASSERT_TRUE(plain.found);
  for (const json& e : plain.events) EXPECT_FALSE(e.value("message", "").starts_with("Watching ")) << e.dump();
}

}  // namespace
}  // namespace sivo::e2e
