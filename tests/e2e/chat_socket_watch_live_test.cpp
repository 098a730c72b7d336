// Watching a video from chat through the built node: the tiny model on the chat lane is held to a
// watch_video call, the node samples the clip's frames with ffmpeg and reads its speech (spoken by
// espeak-ng here) with the installed whisper.cpp road; without a vision model it says it could not
// see the picture, and the kept stills land in the uploads folder. A link to this machine is
// refused by the fetcher's screen. A public site (a stand-in in a network of the suite's own) is
// watched through yt-dlp, from a tool call and from a message that carries the clip's link, with
// the page's own captions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "chat_socket_node.h"
#include "core/testing/stub_http_server.h"
#include "lanes/testing/lane_test_ports.h"
#include "private_network.h"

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

// The end of a turn: "done", or "error" when the held model's answer after the tool is the call
// once more, which is taken out (a call in the model's own syntax is never left on the page) and
// leaves nothing usable. The first answer's call streams as tokens before it runs; what the turn
// ends with never holds it.
template <class Chat>
http::testing::EventsUntil turn_end(Chat& chat, std::chrono::milliseconds limit) {
  http::testing::EventsUntil end = chat.read_until_one_of({"done", "error"}, limit);
  for (const json& e : end.events) {
    if (e.value("type", "") == "token") continue;
    if (auto c = e.find("content"); c != e.end() && c->is_string()) {
      EXPECT_EQ(c->get<std::string>().find("\"watch_video\""), std::string::npos) << e.dump();
    }
  }
  return end;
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
  const auto done = turn_end(*chat, 400s);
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
  ASSERT_TRUE(turn_end(*chat, 240s).found) << node_->output();
  const std::string out = node_->output();
  EXPECT_NE(
      out.find("[ChatTools] watch_video: could not watch \"http://127.0.0.1:9/clip.mp4\": could not "
               "resolve/download the video: loopback targets are blocked"),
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
  const auto done = turn_end(*chat, 240s);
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
  const auto plain = turn_end(*chat, 240s);
  ASSERT_TRUE(plain.found);
  for (const json& e : plain.events) EXPECT_FALSE(e.value("message", "").starts_with("Watching ")) << e.dump();
}


// A stand-in public site in a network namespace of the suite's own: a page with a clip and its
// English caption track, and the clip on its own.
class ChatSocketWatchSite : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    const std::string entered = enter_private_network(kPublicStandIn);
    ASSERT_TRUE(entered.empty()) << entered;
    clip_home_ = std::make_unique<TempDir>();
    const fs::path clip = clip_home_->path() / "clip.mp4";
    const fs::path speech = clip_home_->path() / "speech.wav";
    // The clip speaks, for the link that has no caption track.
    command_output("espeak-ng -s 130 -w '" + speech.string() +
                   "' 'The ferry leaves the harbour at nine in the morning, and the fishing boats come back at noon.'");
    command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=10 -i '" +
                   speech.string() + "' -shortest -c:v libx264 -pix_fmt yuv420p -c:a aac '" + clip.string() + "'");
    clip_bytes_ = read_file_bytes(clip);
    to_public_side();
    site_ = std::make_unique<sivo::testing::StubHttpServer>(
        [](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
          if (r.target == "/harbour.html")
            c.send_response(200, "text/html",
                            "<html><head><title>Harbour at noon</title></head><body><video><source "
                            "src=\"/harbour.mp4\" type=\"video/mp4\"><track kind=\"captions\" src=\"/harbour.vtt\" "
                            "srclang=\"en\"></video></body></html>");
          else if (r.target == "/harbour.mp4")
            c.send_response(200, "video/mp4", clip_bytes_);
          else if (r.target == "/harbour.vtt")
            c.send_response(200, "text/vtt",
                            "WEBVTT\n\n00:00:00.000 --> 00:00:03.000\nThe ferry leaves the harbour at nine and "
                            "the fishing boats come back at noon\n");
          else
            c.send_response(404, "text/plain", "no");
        },
        0, kPublicStandIn);
    to_node_side();
    const json call = {{"name", "watch_video"}, {"arguments", {{"source", site_->url("/harbour.html")}}}};
    engine_extra_args_ = {"--grammar", only_sentence(call.dump())};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
    site_.reset();
    clip_home_.reset();
  }
  static inline std::unique_ptr<TempDir> clip_home_;
  static inline std::string clip_bytes_;
  static inline std::unique_ptr<sivo::testing::StubHttpServer> site_;
};

TEST_F(ChatSocketWatchSite, APageIsWatchedByTheToolAndALinkedClipBeforeTheAnswer) {
  const int64_t cid = new_conversation("watch site");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("what is said on the harbour page?", cid, "site-1")));
  ASSERT_TRUE(turn_end(*chat, 400s).found) << node_->output();
  std::string out = node_->output();
  const size_t line = out.find("[ChatTools] watch_video: ");
  ASSERT_NE(line, std::string::npos) << out;
  const std::string report = out.substr(line, out.find('\n', line) - line);
  // No vision model here; the page's own track is what is said (its 76 characters, not the speech).
  EXPECT_NE(report.find("I could not SEE \"Harbour at noon"), std::string::npos) << report;
  EXPECT_NE(report.find("(heard 76 characters, 0 stills kept)"), std::string::npos) << report;

  const std::string link = site_->url("/harbour.mp4");
  ASSERT_TRUE(chat->send_json(chat_frame("what happens in " + link + "?", cid, "site-2")));
  const auto done = turn_end(*chat, 400s);
  ASSERT_TRUE(done.found) << node_->output();
  size_t watching = 0;
  for (const json& e : done.events)
    watching += e.value("type", "") == "thinking_progress" && e.value("message", "") == "Watching " + link + "\u2026";
  EXPECT_EQ(watching, 1u);
  out = node_->output();
  // A bare clip has no track: its speech is recognised instead.
  EXPECT_NE(out.find("[Watch] watched " + link + " before answering"), std::string::npos) << out;
  // Every request reached the site through the job's proxy: the page, its track and the clip.
  std::set<std::string> asked;
  for (const auto& r : site_->requests()) asked.insert(r.target);
  EXPECT_EQ(asked, (std::set<std::string>{"/harbour.html", "/harbour.mp4", "/harbour.vtt"}));
}

// The same site watched by a node with eyes: its vision lane (the speech stand-in's engine, which
// reads JPEG frames) is started for the watch, so the tool's report and the linked clip's watch
// say what was seen.
class ChatSocketWatchSiteSeen : public ChatSocketWatchSite {
 protected:
  static void SetUpTestSuite() {
    eyes_ = std::make_unique<TempDir>();
    const fs::path engine = eyes_->path() / "llama-server";
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/speech_standin.py", engine);
    fs::permissions(engine, fs::perms::owner_all);
    std::ofstream(eyes_->path() / "sees.txt") << "a ferry pulls away from a stone quay";
    std::ofstream(eyes_->path() / "words.txt") << "unused";
    vision_engine_ = engine;
    node_extra_env_ = {{"SIVO_VISION_LLAMA_PORT", std::to_string(lanes::test_ports::quiet_free_port())}};
    ChatSocketWatchSite::SetUpTestSuite();
    if (!work_) return;
    const fs::path models = work_->path() / "data" / "models";
    std::ofstream(models / "qwen2-vl-2b-instruct-q4_k_m.gguf") << "GGUF";
    std::ofstream(models / "mmproj-qwen2-vl-2b-instruct-f16.gguf") << "GGUF";
  }
  static void TearDownTestSuite() {
    ChatSocketWatchSite::TearDownTestSuite();
    vision_engine_.clear();
    node_extra_env_.clear();
    eyes_.reset();
  }
  // The vision engine's record of each look, oldest first.
  static std::vector<std::string> looks() {
    std::vector<std::string> out;
    std::ifstream in(eyes_->path() / "seen.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static inline std::unique_ptr<TempDir> eyes_;
};

TEST_F(ChatSocketWatchSiteSeen, ThePageAndALinkedClipAreWatchedWithWhatWasSeen) {
  const int64_t cid = new_conversation("watch seen");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("what is shown on the harbour page?", cid, "seen-1")));
  ASSERT_TRUE(turn_end(*chat, 400s).found) << node_->output();
  const std::string out = node_->output();
  const size_t line = out.find("[ChatTools] watch_video: ");
  ASSERT_NE(line, std::string::npos) << out;
  const std::string report = out.substr(line, out.find('\n', line) - line);
  EXPECT_NE(report.find("I watched \"Harbour at noon"), std::string::npos) << report;
  // What was said is the page's own caption track (its 76 characters).
  EXPECT_NE(report.find("(heard 76 characters, 0 stills kept)"), std::string::npos) << report;
  const size_t looked_by_tool = looks().size();
  ASSERT_GE(looked_by_tool, 1u) << out;
  for (const std::string& look : looks()) EXPECT_TRUE(look.starts_with("vision ")) << look;

  // A message that carries the clip's link: the clip is watched, with eyes, before the answer.
  const std::string link = site_->url("/harbour.mp4");
  ASSERT_TRUE(chat->send_json(chat_frame("what happens in " + link + "?", cid, "seen-2")));
  ASSERT_TRUE(turn_end(*chat, 400s).found) << node_->output();
  EXPECT_NE(node_->output().find("[Watch] watched " + link + " before answering"), std::string::npos)
      << node_->output();
  const auto after = looks();
  ASSERT_GT(after.size(), looked_by_tool) << node_->output();
  for (const std::string& look : after) EXPECT_TRUE(look.starts_with("vision ")) << look;
}

}  // namespace
}  // namespace sivo::e2e
