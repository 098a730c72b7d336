// A music video asked for in chat through the built node: a sox song uploaded and attached to a
// message with its words after "Lyrics:", routed as a video request with an audio attachment,
// starts a music-video project for the signed-in account (the director is the tiny real chat
// lane, whose answers are no shot list, so the plan falls back to its own texts); a message
// without the words is answered with the question for them and starts nothing. On a node whose
// chat lane is the scripted director and whose takes come from the media runtime's stand-in, a
// later message naming shots revises those shots of the project an earlier reply named, and a
// message naming a shot past the plan is refused saying so.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "chat_socket_node.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "music_road_node.h"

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
    const fs::path python = lanes::lane_assets::llama_cache_dir() / "venv/bin/python";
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
            "words after `Lyrics:`. I won't guess the master audio or silently reuse rejected clips.");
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

// The music-video node of the road tests, with a chat socket for its second account. Its chat lane
// is the scripted director, so the director's cues and a revision's replacements are complete.
class ChatSocketMusicVideoRevision : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens_ = sign_in_owner_and_guest(node_.port, node_.node->output());
    ASSERT_FALSE(tokens_.guest.empty()) << node_.node->output();
  }
  std::optional<HttpReply> send(const std::string& token, const std::string& method, const std::string& path,
                                const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return http_send(node_.port, method, path, headers, body, 30s);
  }
  json guest_json(const std::string& path) {
    auto reply = send(tokens_.guest, "GET", path);
    return reply && reply->status == 200 ? json::parse(reply->body, nullptr, false) : json();
  }
  std::string job_status(const std::string& id) {
    return guest_json("/api/media/jobs/" + id).value("status", "");
  }
  // The project document as its route gives it to the guest.
  json stored_project(const std::string& id) {
    return guest_json("/api/generate/video/music-project/" + id).value("project", json());
  }
  // A chat message routed as a video request, with the song attached when one is given.
  static json video_message(const std::string& text, int64_t cid, const std::string& id,
                            const std::string& song = "") {
    json frame = chat_frame(text, cid, id);
    if (!song.empty())
      frame["attachments"] = json::array({{{"path", song}, {"kind", "audio"}, {"mime", "audio/wav"}}});
    frame["semantic_intent"] = {{"intent", "media_generate_video"}, {"confidence", 0.95}};
    return frame;
  }
  // The accepted clip entry of each shot index.
  static std::map<uint64_t, json> clips_by_shot(const json& project) {
    std::map<uint64_t, json> clips;
    if (project.contains("accepted_clips") && project["accepted_clips"].is_array())
      for (const json& c : project["accepted_clips"])
        if (c.is_object() && c.contains("shot_index")) clips[c["shot_index"].get<uint64_t>()] = c;
    return clips;
  }

  RoadNode node_{"critic-ship"};
  TwoAccountTokens tokens_;
};

// Five lyric lines over a 10 s song give a plan of five or more people-free shots. The third shot's
// takes all fail, so the first production ends failed with the first two shots accepted. A message
// naming a shot past the plan is refused saying so and changes nothing; then "fix shot_2 and SHOT_5"
// revises shots [1, 4] of that project in place: their directions rewritten by the director, the
// revision noted with those shots, shot_002's clip redone while shot_001's file keeps its bytes,
// and the resumed run ending again at the third shot, all under the account that asked.
TEST_F(ChatSocketMusicVideoRevision, NamedShotsOfTheProjectAnEarlierReplyNamedAreRevisedInPlace) {
  node_.fail_takes_with("shot 3,");
  // Quiet at every shot: each wants one passing take.
  const std::string song = node_.song(10, tokens_.guest, 9.5);
  ASSERT_FALSE(song.empty()) << "sox or the upload failed";
  auto made = send(tokens_.guest, "POST", "/api/conversations", json{{"title", "music video"}}.dump());
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "no answer");
  const int64_t cid = json::parse(made->body).value("id", int64_t{0});
  ASSERT_GT(cid, 0);
  auto opened = http::testing::connect_websocket(node_.port, "/api/chat/ws?token=" + tokens_.guest);
  ASSERT_EQ(opened.status, 101) << opened.error;
  auto& chat = opened.client;

  ASSERT_TRUE(chat->send_json(
      video_message("make a music video of my song, an empty harbour at night with no people in it\nLyrics:\n"
                    "night falls on the pier\nlanterns wake\nthe tide turns\nropes let go\nwe sail",
                    cid, "mv-make", song)));
  const auto created = chat->read_until_type("done", 300s);
  ASSERT_TRUE(created.found) << node_.node->output();
  const json& answer = created.events.back()["music_video_project"];
  ASSERT_EQ(answer.value("accepted", false), true) << answer.dump(2) << node_.node->output();
  const std::string id = answer["job_id"];
  const json& plan = answer["project"]["plan"];
  ASSERT_GE(plan["shot_count"].get<int>(), 5) << plan.dump(2);
  EXPECT_EQ(plan["performer_presence"], "none");

  ASSERT_TRUE(wait_until([&] { return job_status(id) == "failed"; }, 600s)) << node_.node->output();
  // The registry lets go of the chain once its last run has ended.
  ASSERT_TRUE(node_.node->wait_for_line("[MusicVideo] " + id + " has no live run", 30s))
      << node_.node->output();
  const json first = stored_project(id);
  ASSERT_EQ(first["failed_shot"]["shot_index"], 2) << first.dump(2);
  const auto first_clips = clips_by_shot(first);
  ASSERT_EQ(first_clips.size(), 2u) << first.dump(2);
  ASSERT_TRUE(first_clips.contains(0) && first_clips.contains(1)) << first.dump(2);
  const fs::path first_shot = first_clips.at(0)["path"].get<std::string>();
  const std::string first_shot_bytes = read_file_bytes(first_shot);
  ASSERT_FALSE(first_shot_bytes.empty());
  const size_t asked_before = node_.director.bodies().size();

  // A shot past the plan is refused before anything changes.
  const int count = plan["shot_count"].get<int>();
  const std::string past = "shot_" + std::to_string(count + 2);
  ASSERT_TRUE(chat->send_json(video_message("fix shot_2 and " + past, cid, "mv-past")));
  const auto refused = chat->read_until_type("done", 120s);
  ASSERT_TRUE(refused.found) << node_.node->output();
  const std::string refusal = fmt::format(
      "Shot index {} (shot_{:03}) is past the end of this project's plan, which has {} shots "
      "(indices 0 to {}, shot_001 to shot_{:03}); the project was left unchanged.",
      count + 1, count + 2, count, count - 1, count);
  EXPECT_EQ(refused.events.back()["music_video_project"], (json{{"error", refusal}}));
  EXPECT_EQ(refused.events.back()["content"],
            "I reviewed the existing production and could not apply that revision yet: " + refusal);
  EXPECT_EQ(stored_project(id), first);
  EXPECT_EQ(job_status(id), "failed");

  ASSERT_TRUE(chat->send_json(video_message("fix shot_2 and SHOT_5", cid, "mv-fix")));
  const auto fixed = chat->read_until_type("done", 300s);
  ASSERT_TRUE(fixed.found) << node_.node->output();
  const json& revised = fixed.events.back();
  EXPECT_EQ(revised["music_video_project"]["accepted"], true) << revised.dump(2) << node_.node->output();
  EXPECT_EQ(revised["music_video_project"]["job_id"], id);
  EXPECT_EQ(revised["music_video_project"]["revised_shot_indices"], json({1, 4}));
  const std::string reopened = "I kept the same production `" + id +
                               "` and reopened shot_002, shot_005 inside the existing edit. Your direction "
                               "was: \u201cfix shot_2 and SHOT_5\u201d.";
  EXPECT_TRUE(revised["content"].get<std::string>().starts_with(reopened)) << revised["content"];
  // The director was asked once more, for the two named shots only.
  const auto bodies = node_.director.bodies();
  ASSERT_GT(bodies.size(), asked_before);
  std::string revision_ask;
  for (size_t i = asked_before; i < bodies.size(); ++i) {
    const std::string asked = bodies[i]["messages"].back().value("content", "");
    if (asked.find("Revise these shots inside the existing edit") != std::string::npos) revision_ask = asked;
  }
  EXPECT_NE(revision_ask.find("\n1. shot_002 "), std::string::npos) << revision_ask;
  EXPECT_NE(revision_ask.find("\n2. shot_005 "), std::string::npos) << revision_ask;
  EXPECT_EQ(revision_ask.find("\n3. "), std::string::npos) << revision_ask;

  // The resumed run redoes shot_002, then meets the third shot's failing takes again.
  ASSERT_TRUE(wait_until(
      [&] { return count_of(node_.node->output(), "[MusicVideo] " + id + " has no live run") == 2; }, 600s))
      << node_.node->output();
  EXPECT_EQ(job_status(id), "failed");
  const json after = stored_project(id);
  EXPECT_EQ(after["failed_shot"]["shot_index"], 2) << after.dump(2);
  const json& shots = after["plan"]["shots"];
  const json& before_shots = first["plan"]["shots"];
  // The director's replacements, in the order of the chosen shots: its first went to shot_002.
  EXPECT_NE(shots[1]["visual_direction"].get<std::string>().find("replacement 1,"), std::string::npos)
      << shots[1];
  EXPECT_NE(shots[4]["visual_direction"].get<std::string>().find("replacement 2,"), std::string::npos)
      << shots[4];
  for (int i = 0; i < count; ++i) {
    if (i == 1 || i == 4) {
      EXPECT_EQ(shots[i]["revision_instruction"], "fix shot_2 and SHOT_5") << i;
      EXPECT_NE(shots[i]["visual_direction"], before_shots[i]["visual_direction"]) << i;
    } else {
      EXPECT_EQ(shots[i]["visual_direction"], before_shots[i]["visual_direction"]) << i;
      EXPECT_FALSE(shots[i].contains("revision_instruction")) << i;
    }
  }
  json noted;
  for (const json& entry : after["review_log"])
    if (entry.value("decision", "") == "revise") noted = entry;
  EXPECT_EQ(noted, (json{{"role", "operator"},
                         {"decision", "revise"},
                         {"instruction", "fix shot_2 and SHOT_5"},
                         {"shot_indices", {1, 4}}}))
      << after["review_log"].dump(2);
  const auto after_clips = clips_by_shot(after);
  ASSERT_TRUE(after_clips.contains(0)) << after.dump(2);
  EXPECT_EQ(after_clips.at(0), first_clips.at(0));
  EXPECT_EQ(read_file_bytes(first_shot), first_shot_bytes);
  ASSERT_TRUE(after_clips.contains(1)) << after.dump(2);
  EXPECT_NE(after_clips.at(1), first_clips.at(1));  // redone in the resumed run, from its new direction
  EXPECT_EQ(after_clips.at(1)["visual_direction"], shots[1]["visual_direction"]);
  EXPECT_FALSE(after_clips.contains(4));
  // Everything stays the guest's: the other account finds neither the project nor its job.
  auto theirs = send(tokens_.owner, "GET", "/api/generate/video/music-project/" + id);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->status, 404);
  auto their_job = send(tokens_.owner, "GET", "/api/media/jobs/" + id);
  ASSERT_TRUE(their_job);
  EXPECT_EQ(their_job->status, 404);
  node_.expect_run_left_nothing();
}

}  // namespace
}  // namespace sivo::e2e
