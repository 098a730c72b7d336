// Starting a music-video project through the built node: a real 6 s song made by sox with a click
// on every beat, uploaded into the node's media storage, measured by ffprobe and analysed by our
// numpy script; the director model is a scripted chat lane (it can be told to fail); the vision
// lane the check asks for is the speech stand-in's engine started by the node. The answer, the
// stored job, admission row and project, and the production run's first steps are read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "music_director_standin.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class MusicVideoCreate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = std::make_unique<TempDir>();
    director_ = std::make_unique<ScriptedDirector>();
    const fs::path root = work_->path();
    const fs::path data = root / "data";
    const fs::path bin = root / "bin";
    fs::create_directories(data / "models");
    fs::create_directories(bin);
    // The vision lane's engine: the speech stand-in, started with the vision model's files.
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/speech_standin.py", bin / "llama-server");
    ::chmod((bin / "llama-server").c_str(), 0700);
    std::ofstream(bin / "sees.txt") << "a pier at dusk";
    std::ofstream(bin / "words.txt") << "unused";
    std::ofstream(data / "models" / "qwen2-vl-2b-instruct-q4_k_m.gguf") << "GGUF";
    std::ofstream(data / "models" / "mmproj-qwen2-vl-2b-instruct-f16.gguf") << "GGUF";
    // The song: a 220 Hz tone with a click every half second, 48 kHz stereo.
    const std::string make =
        "cd '" + root.string() +
        "' && sox -n -r 48000 -c 2 tone.wav synth 6 sine 220 vol 0.3 && "
        "sox -n -r 48000 -c 2 click.wav synth 0.02 square 1000 vol 0.9 : synth 0.48 sine 0 vol 0 && "
        "sox click.wav clicks.wav repeat 11 && sox -m tone.wav clicks.wav song.wav";
    if (std::system(make.c_str()) != 0) {
      failure_ = "sox could not make the song - run scripts/setup";
      return;
    }
    const fs::path python = lanes::lane_assets::llama_cache_dir() / "venv/bin/python";
    auto env = headless_node_env(data, port_, director_->port(),
                                 {{"SIVO_LLAMA_SERVER_BIN", (bin / "llama-server").string()},
                                  {"SIVO_VISION_LLAMA_PORT", std::to_string(free_port())},
                                  {"SIVO_MEDIA_QC_PYTHON", python.string()},
                                  {"SIVO_MEDIA_RENDER_LOCK", (root / "render.lock").string()}});
    node_ = std::make_unique<NodeProcess>(env, root);
    if (!node_->wait_for_line("[Sivo Server] Headless node running", 30s)) {
      failure_ = "the node did not start: " + node_->output();
      return;
    }
    tokens_ = sign_in_owner_and_guest(port_, node_->output());
    if (tokens_.owner.empty() || tokens_.guest.empty()) failure_ = "sign-in failed: " + node_->output();
    song_ = upload(root / "song.wav", tokens_.owner);
  }
  static void TearDownTestSuite() {
    node_.reset();
    director_.reset();
    work_.reset();
  }
  void SetUp() override {
    if (!failure_.empty()) GTEST_FAIL() << failure_;
    director_->set_down(false);
  }

  static std::string upload(const fs::path& file, const std::string& token) {
    const std::string boundary = "s0ng";
    const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" +
                             file.filename().string() + "\"\r\nContent-Type: audio/wav\r\n\r\n" +
                             read_file_bytes(file) + "\r\n--" + boundary + "--\r\n";
    auto reply = http_send(
        port_, "POST", "/api/upload",
        {{"Authorization", "Bearer " + token}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
        form, 10s);
    if (!reply || reply->status != 200) return "";
    return json::parse(reply->body).value("path", "");
  }
  // POST /api/generate/video/music-project as `token` ("-" for no credential): status and body.
  static std::pair<int, json> create(const json& body, const std::string& token) {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (token != "-") headers.emplace_back("Authorization", "Bearer " + token);
    auto reply = http_send(port_, "POST", "/api/generate/video/music-project", headers, body.dump(), 240s);
    if (!reply) return {0, json()};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }
  static std::pair<int, json> job(const std::string& id, const std::string& token) {
    auto reply =
        http_request(port_, "GET", "/api/media/jobs/" + id, {{"Authorization", "Bearer " + token}}, 10s);
    if (!reply) return {0, json()};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }
  static std::vector<std::string> stored(const std::string& sql) {
    return read_node_column(work_->path() / "data" / "sivora.db", sql);
  }
  static fs::path project_folder(const std::string& id) {
    return work_->path() / "share" / "sivora" / "projects" / "music-videos" / id;
  }
  json song_request(const std::string& client_id) const {
    return json{
        {"client_request_id", client_id},
        {"audio_path", song_},
        {"timed_lyrics", "[00:00.00] night falls on the pier\n[00:02.10] lanterns wake\n[00:03.90] we sail"},
        {"visual_cues_text",
         "[00:00.00] a pier at dusk\n[00:02.10] lanterns rising over water\n"
         "[00:03.90] [no performer] an empty boat drifting out"}};
  }

  static inline std::unique_ptr<TempDir> work_;
  static inline std::unique_ptr<ScriptedDirector> director_;
  static inline std::unique_ptr<NodeProcess> node_;
  static inline uint16_t port_ = free_port();
  static inline TwoAccountTokens tokens_;
  static inline std::string song_;
  static inline std::string failure_;
};

TEST_F(MusicVideoCreate, ASongWithTimedLyricsAndCuesIsAcceptedWithABeatSnappedPlanAndItsRunStarts) {
  ASSERT_FALSE(song_.empty());
  const size_t asked_before = director_->asked();
  auto [status, answer] = create(song_request("mv-accept"), tokens_.owner);
  ASSERT_EQ(status, 200) << answer;
  ASSERT_EQ(answer["accepted"], true) << answer.dump(2) << node_->output();
  EXPECT_EQ(director_->asked(), asked_before);  // the request brought its own cues
  const std::string id = answer["job_id"];
  EXPECT_EQ(answer["status_url"], "/api/generate/video/music-project/" + id);
  EXPECT_EQ(answer["job"]["status"], "preparing");
  EXPECT_EQ(answer["job"]["phase"], "Planning the complete music-video timeline");
  const json& plan = answer["project"]["plan"];
  // Measured by ffprobe and analysed by the script: the song's own length and its click grid.
  EXPECT_NEAR(plan["duration_seconds"].get<double>(), 6.0, 0.01);
  EXPECT_EQ(plan["edit_rhythm"]["beat_aligned"], true);
  EXPECT_NEAR(plan["edit_rhythm"]["tempo_bpm"].get<double>(), 120.0, 3.0);
  // The cue changes at 2.1 s and 3.9 s are moved onto the clicks at 2.0 s and 4.0 s.
  std::vector<double> cuts;
  for (const json& shot : plan["shots"])
    if (shot["transition"] == "hard_cut") cuts.push_back(shot["start"].get<double>());
  ASSERT_EQ(cuts.size(), 3u) << plan["shots"].dump(2);
  EXPECT_DOUBLE_EQ(cuts[0], 0.0);
  EXPECT_NEAR(cuts[1], 2.0, 0.04);
  EXPECT_NEAR(cuts[2], 4.0, 0.04);
  EXPECT_EQ(plan["shots"].back()["end"], plan["duration_seconds"]);
  for (const json& shot : plan["shots"]) {
    if (shot["transition"] == "hard_cut" && shot["start"] != 0.0) {
      EXPECT_EQ(shot["cut_on_beat"], true) << shot;
    }
  }
  EXPECT_EQ(plan["shots"].back()["visual_direction"].get<std::string>().find("[no performer]"),
            std::string::npos);
  EXPECT_EQ(answer["project"]["status"], "queued");
  EXPECT_EQ(answer["project"]["production_request"]["audio_analysis"]["ok"], true);

  // Stored: the job under the owner's account only, one admission row, the project folder.
  auto [job_status, stored_job] = job(id, tokens_.owner);
  EXPECT_EQ(job_status, 200) << stored_job;
  EXPECT_EQ(job(id, tokens_.guest).first, 404);
  EXPECT_EQ(stored("SELECT job_id FROM media_job_admissions WHERE client_request_id = 'mv-accept'"),
            std::vector<std::string>{id});
  EXPECT_TRUE(fs::is_directory(project_folder(id) / "delivery"));
  // The run has taken the project: its shots were rewritten into authored prompts and saved.
  json project;
  EXPECT_TRUE(wait_until(
      [&] {
        std::ifstream in(project_folder(id) / "project.json");
        project = json::parse(in, nullptr, false);
        return project.is_object() &&
               project["plan"]["shots"][0]
                       .value("prompt", "")
                       .find("Camera execution for the moving clip:") != std::string::npos;
      },
      30s))
      << project.dump(2) << node_->output();
  EXPECT_EQ(project["plan"]["shots"].size(), plan["shots"].size());
}

TEST_F(MusicVideoCreate, RepeatsAnswerTheFirstJobAndAChangedLyricUnderTheSameIdIsRefused) {
  auto [first_status, first] = create(song_request("mv-repeat"), tokens_.owner);
  ASSERT_EQ(first["accepted"], true) << first;
  const std::string id = first["job_id"];
  auto [again_status, again] = create(song_request("mv-repeat"), tokens_.owner);
  EXPECT_EQ(again_status, 200);
  EXPECT_EQ(again["already_admitted"], true) << again;
  EXPECT_EQ(again["job_id"], id) << again;
  EXPECT_EQ(again["status_url"], "/api/generate/video/music-project/" + id);
  EXPECT_EQ(again["project"]["job_id"], id);
  EXPECT_EQ(stored("SELECT job_id FROM media_job_admissions WHERE client_request_id = 'mv-repeat'").size(),
            1u);
  EXPECT_EQ(
      stored(
          "SELECT key FROM settings WHERE key LIKE 'music_video_project_v1::%' AND value LIKE '%mv-repeat%'")
          .size(),
      1u);
  json changed = song_request("mv-repeat");
  changed["timed_lyrics"] = "[00:00.00] another night";
  auto [clash_status, clash] = create(changed, tokens_.owner);
  EXPECT_EQ(clash["error"], "That request id already names a different music-video project (" + id +
                                ") on this device. Send a new request id, or ask about that project.");
  // Another account's request id is its own: the same id makes account 2's job, from the song it
  // uploaded itself (the owner's upload is not its to use). Its own analysis is used as sent (no
  // script runs) and its stated length gives way to the song's measured one.
  json theirs = song_request("mv-repeat");
  theirs["duration_seconds"] = 200;
  theirs["audio_analysis"] = {{"ok", true}, {"beat_times", {2.0, 4.0}}, {"tempo_bpm", "given"}};
  auto [borrowed_status, borrowed] = create(theirs, tokens_.guest);
  EXPECT_NE(borrowed.value("error", "").find("must be an existing file inside the Sivo media output/upload folder"),
            std::string::npos)
      << borrowed;
  theirs["audio_path"] = upload(fs::path(song_), tokens_.guest);
  ASSERT_NE(theirs["audio_path"], "");
  auto [other_status, other] = create(theirs, tokens_.guest);
  ASSERT_EQ(other["accepted"], true) << other;
  EXPECT_NEAR(other["project"]["plan"]["duration_seconds"].get<double>(), 6.0, 0.01);
  EXPECT_EQ(other["project"]["plan"]["edit_rhythm"]["tempo_bpm"], "given");
  EXPECT_EQ(other["project"]["plan"]["shots"].back()["end"], other["project"]["plan"]["duration_seconds"]);
  EXPECT_NE(other["job_id"], id);
  EXPECT_EQ(job(other["job_id"], tokens_.guest).first, 200);
  EXPECT_EQ(job(other["job_id"], tokens_.owner).first, 404);
}

TEST_F(MusicVideoCreate, PlanOnlyStoresNothingAndRefusalsStoreNothingEither) {
  json planned_request = song_request("mv-plan-only");
  planned_request["plan_only"] = true;
  auto [status, planned] = create(planned_request, tokens_.owner);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(planned["ok"], true) << planned;
  EXPECT_EQ(planned["planned"], true);
  EXPECT_EQ(planned["plan"]["schema"], "sivo.music_video_project.v1");
  EXPECT_FALSE(planned.contains("job_id"));
  EXPECT_TRUE(
      stored("SELECT job_id FROM media_job_admissions WHERE client_request_id = 'mv-plan-only'").empty());

  auto [refused_status, refused] = create(song_request("mv-no-token"), "-");
  EXPECT_EQ(refused_status, 401);
  EXPECT_EQ(refused["error"], "Authentication required. Use /auth/login first.");
  EXPECT_TRUE(
      stored("SELECT job_id FROM media_job_admissions WHERE client_request_id = 'mv-no-token'").empty());

  // A song outside the media folders is not production's master.
  json outside = song_request("mv-outside");
  outside["audio_path"] = (work_->path() / "song.wav").string();
  outside["duration_seconds"] = 6;
  outside["audio_analysis"] = {{"ok", true}, {"beat_times", json::array()}};
  auto [outside_status, refusal] = create(outside, tokens_.owner);
  EXPECT_EQ(refusal["error"], "Upload the song into Sivo media storage before starting the project.")
      << refusal;
  EXPECT_TRUE(refusal["plan"].is_object());

  // Performer shots without photos: the plan comes back with its first blocker, nothing admitted.
  json performer = song_request("mv-performer");
  performer["performer_presence"] = "throughout";
  auto [performer_status, blocked] = create(performer, tokens_.owner);
  EXPECT_EQ(blocked["error"], "The music-video project is not ready to render.") << blocked;
  EXPECT_EQ(blocked["plan"]["blockers"][0],
            "The plan contains performer shots but no identity reference photos were supplied.");
  EXPECT_TRUE(
      stored("SELECT job_id FROM media_job_admissions WHERE client_request_id = 'mv-performer'").empty());

  // A file that is no song: nothing measures it, and the analysis says why.
  const fs::path noise = work_->path() / "not-a-song.wav";
  std::ofstream(noise) << "these are words, not samples";
  json unreadable = song_request("mv-unreadable");
  unreadable["audio_path"] = upload(noise, tokens_.owner);
  auto [unreadable_status, unanalysed] = create(unreadable, tokens_.owner);
  EXPECT_TRUE(unanalysed.value("error", "")
                  .starts_with("Sivo could not analyze the song for autonomous beat-aware editing: Music "
                               "analysis failed: could not decode "
                               "the song"))
      << unanalysed;
}

TEST_F(MusicVideoCreate, LyricsWithoutCuesAreDirectedAndADownDirectorFallsBackToTheLyrics) {
  json request = song_request("mv-directed");
  request.erase("visual_cues_text");
  const size_t before = director_->asked();
  auto [status, directed] = create(request, tokens_.owner);
  ASSERT_EQ(directed["accepted"], true) << directed;
  EXPECT_EQ(director_->asked(), before + 1);
  const json& production = directed["project"]["production_request"];
  EXPECT_EQ(production["visual_cues_authored_by_sivo"], true);
  ASSERT_EQ(production["visual_cues"].size(), 3u) << production;
  EXPECT_EQ(production["visual_cues"][1]["visual"],
            "A lantern-lit pier at dusk, shot 2, stabilized tracking camera drifting");
  EXPECT_EQ(directed["project"]["plan"]["shots"][0]["visual_direction"],
            "A lantern-lit pier at dusk, shot 1, stabilized tracking camera drifting");

  director_->set_down(true);
  json fallback = song_request("mv-fallback");
  fallback.erase("visual_cues_text");
  const size_t down_before = director_->asked();
  auto [down_status, undirected] = create(fallback, tokens_.owner);
  ASSERT_EQ(undirected["accepted"], true) << undirected;
  EXPECT_EQ(director_->asked(), down_before + 4);  // four attempts, then the plan's own texts
  EXPECT_FALSE(undirected["project"]["production_request"].contains("visual_cues"));
  EXPECT_EQ(undirected["project"]["plan"]["shots"][0]["visual_direction"],
            "Translate the lyric into a literal but fantastical visual metaphor: night falls on the pier");

  // The same request sent again once the director is back: the director would word cues now, but
  // the request is known by what the client sent, so it meets its first job before anything runs.
  director_->set_down(false);
  const size_t resend_before = director_->asked();
  auto [resend_status, resent] = create(fallback, tokens_.owner);
  EXPECT_EQ(resent["already_admitted"], true) << resent;
  EXPECT_EQ(resent["job_id"], undirected["job_id"]);
  EXPECT_EQ(director_->asked(), resend_before);
}

}  // namespace
}  // namespace sivo::e2e

namespace sivo::e2e {
namespace {

// A node whose vision lane cannot start (no vision model is installed): a project that would need
// it for its lyric checks is refused with its plan, and nothing is admitted.
TEST(MusicVideoCreateWithoutEyes, AProjectIsRefusedWhenTheVisionLaneCannotStart) {
  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data / "models");
  const uint16_t port = free_port();
  auto env = headless_node_env(data, port, free_port(),
                               {{"SIVO_LLAMA_SERVER_BIN", (work.path() / "no-engine").string()},
                                {"SIVO_VISION_LLAMA_PORT", std::to_string(free_port())},
                                {"SIVO_MEDIA_RENDER_LOCK", (work.path() / "render.lock").string()}});
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const std::string make =
      "sox -n -r 48000 -c 2 '" + (work.path() / "song.wav").string() + "' synth 3 sine 220";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string boundary = "s0ng";
  const std::string form =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"song.wav\"\r\nContent-Type: "
      "audio/wav\r\n\r\n" +
      read_file_bytes(work.path() / "song.wav") + "\r\n--" + boundary + "--\r\n";
  auto uploaded = http_send(
      port, "POST", "/api/upload",
      {{"x-sivo-local-key", key}, {"Content-Type", "multipart/form-data; boundary=" + boundary}}, form, 10s);
  ASSERT_TRUE(uploaded && uploaded->status == 200);
  const json request = {{"client_request_id", "mv-blind"},
                        {"audio_path", json::parse(uploaded->body).value("path", "")},
                        {"lyrics", "one line"},
                        {"visual_cues_text", "[0:00] a quiet road"},
                        {"audio_analysis", {{"ok", true}, {"beat_times", json::array()}}}};
  auto reply = post_json_with_local_key(port, key, "/api/generate/video/music-project", request.dump(), 120s);
  ASSERT_TRUE(reply);
  const json answer = json::parse(reply->body, nullptr, false);
  EXPECT_EQ(answer["error"],
            "Sivo' local vision model is required for fail-closed lyric-relevance checking, but the vision "
            "lane could "
            "not start.")
      << answer << node.output();
  EXPECT_NEAR(answer["plan"]["duration_seconds"].get<double>(), 3.0, 0.01);
  EXPECT_TRUE(read_node_column(data / "sivora.db", "SELECT job_id FROM media_job_admissions").empty());
}

}  // namespace
}  // namespace sivo::e2e
