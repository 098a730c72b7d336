// A music video asked for in chat through the built node: a sox song uploaded and attached to a
// message with its words after "Lyrics:", routed as a video request with an audio attachment,
// starts a music-video project for the signed-in account (the director is the tiny real chat
// lane, whose answers are no shot list, so the plan falls back to its own texts); a message
// without the words is answered with the question for them and starts nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "chat_socket_node.h"
#include "lanes/testing/lane_test_ports.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ChatSocketMusicVideo : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    media_ = std::make_unique<TempDir>();
    const fs::path engine = media_->path() / "llama-server";
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/speech_standin.py", engine);
    fs::permissions(engine, fs::perms::owner_all);
    std::ofstream(media_->path() / "sees.txt") << "a pier at dusk";
    std::ofstream(media_->path() / "words.txt") << "unused";
    vision_engine_ = engine;
    const fs::path python = fs::path(std::getenv("HOME")) / ".cache/sivora/llama-3.22.1/venv/bin/python";
    node_extra_env_ = {{"SIVO_VISION_LLAMA_PORT", std::to_string(lanes::test_ports::quiet_free_port())},
                       {"SIVO_MEDIA_QC_PYTHON", python.string()},
                       {"SIVO_MEDIA_RENDER_LOCK", (media_->path() / "render.lock").string()}};
    ChatSocketNode::SetUpTestSuite();
    if (!work_) return;
    const fs::path models = work_->path() / "data" / "models";
    std::ofstream(models / "qwen2-vl-2b-instruct-q4_k_m.gguf") << "GGUF";
    std::ofstream(models / "mmproj-qwen2-vl-2b-instruct-f16.gguf") << "GGUF";
    const std::string make =
        "cd '" + media_->path().string() +
        "' && sox -n -r 48000 -c 2 tone.wav synth 6 sine 220 vol 0.3 && "
        "sox -n -r 48000 -c 2 click.wav synth 0.02 square 1000 vol 0.9 : synth 0.48 sine 0 vol 0 && "
        "sox click.wav clicks.wav repeat 11 && sox -m tone.wav clicks.wav song.wav";
    if (std::system(make.c_str()) != 0) setup_failure_ = "sox could not make the song - run scripts/setup";
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    vision_engine_.clear();
    node_extra_env_.clear();
    media_.reset();
  }
  // The song uploaded through the upload route as the owner; its stored path.
  static std::string upload_song() {
    const std::string boundary = "s0ng";
    const std::string form =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"song.wav\"\r\nContent-Type: "
        "audio/wav\r\n\r\n" +
        read_file_bytes(media_->path() / "song.wav") + "\r\n--" + boundary + "--\r\n";
    auto reply = http_send(port_, "POST", "/api/upload",
                           {{"Authorization", "Bearer " + owner_token_},
                            {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                           form, 10s);
    if (!reply || reply->status != 200) return "";
    return json::parse(reply->body).value("path", "");
  }
  static json video_frame(const std::string& text, int64_t cid, const std::string& id,
                          const std::string& song) {
    json frame = chat_frame(text, cid, id);
    frame["attachments"] = json::array({{{"path", song}, {"kind", "audio"}, {"mime", "audio/wav"}}});
    frame["semantic_intent"] = {{"intent", "media_generate_video"}, {"confidence", 0.95}};
    return frame;
  }
  static inline std::unique_ptr<TempDir> media_;
};

TEST_F(ChatSocketMusicVideo, ASongWithLyricsStartsAProjectAndNoLyricsAsksForThem) {
  const std::string song = upload_song();
  ASSERT_FALSE(song.empty()) << node_->output();
  const int64_t cid = new_conversation("music video");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);

  ASSERT_TRUE(chat->send_json(video_frame("make a music video of my song", cid, "mv-ask", song)));
  const auto asked = chat->read_until_type("done", 120s);
  ASSERT_TRUE(asked.found) << node_->output();
  EXPECT_EQ(asked.events.back()["content"],
            "I can run this as a complete autonomous music-video project, but I need you to include the "
            "words after "
            "`Lyrics:`. I won't guess the master audio or silently reuse rejected clips.");
  EXPECT_FALSE(asked.events.back().contains("music_video_project"));

  ASSERT_TRUE(
      chat->send_json(video_frame("make a music video of my song, moody harbour at night\nLyrics:\n"
                                  "night falls on the pier\nlanterns wake\nwe sail",
                                  cid, "mv-go", song)));
  const auto done = chat->read_until_type("done", 600s);
  ASSERT_TRUE(done.found) << node_->output();
  const json& last = done.events.back();
  ASSERT_TRUE(last.contains("music_video_project")) << last.dump(2);
  const json& answer = last["music_video_project"];
  ASSERT_EQ(answer["accepted"], true) << answer.dump(2) << node_->output();
  const std::string id = answer["job_id"];
  const json& plan = answer["project"]["plan"];
  EXPECT_NEAR(plan["duration_seconds"].get<double>(), 6.0, 0.01);
  EXPECT_EQ(plan["performer_presence"], "none");
  EXPECT_EQ(answer["project"]["production_request"]["audio_path"], song);
  const std::string reply = last["content"];
  EXPECT_TRUE(reply.starts_with("I\u2019ve directed project `" + id + "` as a " +
                                std::to_string(plan["shot_count"].get<int>()) +
                                "-shot arc over 6.0 s of the song"))
      << reply;
  // The job is the signed-in account's: its own token reads it, the other account's does not.
  auto mine = call("GET", "/api/media/jobs/" + id, "", owner_token_);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200) << mine->body;
  auto theirs = call("GET", "/api/media/jobs/" + id, "", guest_token_);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->status, 404);
  // The reply naming the job is saved, so a later message can revise that project.
  const json saved = messages_of(cid, 4);
  ASSERT_EQ(saved.size(), 4u) << saved.dump(2);
  EXPECT_NE(saved[3].dump().find(id), std::string::npos) << saved.dump(2);

  // No video model is installed, so the run ends failed; a later message naming shots goes to the
  // revision of that same project. The director here is the tiny real lane, which words no shot
  // list, so the revision refuses as it must, quoted in the reply, and the project is left as it was.
  auto job_status = [&] {
    auto reply = call("GET", "/api/media/jobs/" + id, "", owner_token_);
    if (!reply || reply->status != 200) return std::string();
    return json::parse(reply->body, nullptr, false).value("status", "");
  };
  ASSERT_TRUE(wait_until([&] { return job_status() == "failed"; }, 300s)) << node_->output();
  json revise = chat_frame("fix shot_2 and SHOT_3 with warmer lantern light", cid, "mv-fix");
  revise["semantic_intent"] = {{"intent", "media_generate_video"}, {"confidence", 0.95}};
  ASSERT_TRUE(chat->send_json(revise));
  const auto fixed = chat->read_until_type("done", 120s);
  ASSERT_TRUE(fixed.found) << node_->output();
  const json& revised = fixed.events.back();
  ASSERT_TRUE(revised.contains("music_video_project")) << revised.dump(2);
  const std::string refusal =
      "Sivo could not author a complete replacement shot list from the critique; the existing project was left "
      "unchanged.";
  EXPECT_EQ(revised["music_video_project"]["error"], refusal) << revised.dump(2);
  EXPECT_EQ(revised["content"],
            "I reviewed the existing production and could not apply that revision yet: " + refusal);
  EXPECT_EQ(job_status(), "failed");
}

}  // namespace
}  // namespace sivo::e2e
