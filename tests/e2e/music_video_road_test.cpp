// A music video made whole through the built node: a 6 s sox song with a click on every beat, timed
// lyrics and people-free cues are posted to the create route; the director's chat lane is scripted,
// the takes come from the media runtime's stand-in (its clips open on the first frame they are
// given), the gates' interpreter is their stand-in with the movement gate real, and the proof runs
// for real while the whole-video critic is a stand-in that ships or refuses by its mode. The project
// is polled through its route to its end and the delivered files are read back with ffprobe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "music_road_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

json road_request(const std::string& song, const std::string& client_id) {
  return json{
      {"client_request_id", client_id},
      {"audio_path", song},
      {"timed_lyrics", "[00:00.00] night falls on the pier\n[00:02.10] lanterns wake\n[00:03.90] we sail"},
      {"visual_cues_text",
       "[00:00.00] [no performer] an empty pier at dusk\n[00:02.10] [no performer] lanterns rising "
       "over water\n[00:03.90] [no performer] an empty boat drifting out"},
      {"max_retries_per_shot", 1},
      // The smallest delivery canvas: the checks read the master's length, sound, preview and
      // proof, which do not depend on its size.
      {"target_resolution", "720p"}};
}

json probe_of(const fs::path& file) {
  return json::parse(command_output("ffprobe -v error -show_entries "
                                    "stream=codec_type,sample_rate,width,height:format=duration -of json '" +
                                    file.string() + "'"),
                     nullptr, false);
}

TEST(MusicVideoRoad, ASongBecomesAVerifiedMasterWithItsPreviewAndProof) {
  RoadNode n("critic-ship");
  // Loud from the last shot's start: the two quiet shots want one passing take each, the loud one
  // two, of which the better is cut.
  const std::string song = n.song(6, "", 4.0);
  ASSERT_FALSE(song.empty()) << "sox or the upload failed";
  // The shared delivery folder is named by a link inside the shared media root: a link could be
  // turned elsewhere between the check and the write, so the export is refused and the master is
  // still delivered inside the project.
  const fs::path shared_real = n.work.path() / "shared" / "real";
  const fs::path shared_link = n.work.path() / "shared" / "link";
  fs::create_directories(shared_real);
  fs::create_directory_symlink(shared_real, shared_link);
  json request = road_request(song, "road-ship");
  request["delivery_export_dir"] = shared_link.string();
  const json answer = n.create(request);
  ASSERT_EQ(answer.value("accepted", false), true) << answer.dump(2) << n.node->output();
  const json& shots = answer["project"]["plan"]["shots"];
  ASSERT_EQ(shots.size(), 3u) << shots.dump(2);
  for (const json& shot : shots) {
    EXPECT_EQ(shot["native_model"], "wan2.2_ti2v_5B_fp16.safetensors") << shot.dump(2);
    EXPECT_EQ(shot["model"], "wan5b") << shot.dump(2);
    EXPECT_EQ(shot["candidate_target"], &shot == &shots.back() ? 2 : 1) << shot.dump(2);
  }
  const std::string id = answer["job_id"];
  const json done = n.until_ended(id, 600s);
  ASSERT_EQ(done["job"].value("status", ""), "completed") << done.dump(2) << n.node->output();
  // One take of each quiet shot and two of the loud one were rendered.
  EXPECT_EQ(count_of(read_file_bytes(n.bin / "sd-server.requests.jsonl"), "\n"), 4u);
  // Every start of the media runtime served the Wan model the plan named; none was asked for LTX.
  const std::string launches = read_file_bytes(n.bin / "sd-server.argv.jsonl");
  EXPECT_NE(launches.find("wan2.2_ti2v_5B_fp16.safetensors"), std::string::npos) << launches;
  EXPECT_EQ(launches.find("ltx-2.3"), std::string::npos) << launches;

  const fs::path folder = n.project_folder(id);
  const fs::path master = folder / "delivery" / "master.mp4";
  ASSERT_TRUE(fs::is_regular_file(master)) << done.dump(2);
  EXPECT_EQ(done["job"]["artifact"]["sha256"], video_test::sha256_of(master)) << done["job"].dump(2);
  const json probe = probe_of(master);
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 6.0, 0.35) << probe.dump();
  bool audio_48k = false;
  for (const json& s : probe["streams"]) {
    if (s["codec_type"] == "audio") audio_48k = s["sample_rate"] == "48000";
    // The 720p target cut at the node's largest edit height keeps its shape.
    if (s["codec_type"] == "video") {
      EXPECT_EQ(s["width"], 682) << probe.dump();
      EXPECT_EQ(s["height"], 384) << probe.dump();
    }
  }
  EXPECT_TRUE(audio_48k) << probe.dump();
  // The phone preview beside the master, and the proof's eight frames.
  bool phone = false;
  for (const auto& entry : fs::directory_iterator(folder / "delivery"))
    if (entry.path().filename().string().find("phone") != std::string::npos) phone = true;
  EXPECT_TRUE(phone) << command_output("ls -R '" + folder.string() + "'");
  EXPECT_EQ(done["project"]["final"]["proof"]["frame_count"], 8) << done["project"]["final"].dump(2);
  EXPECT_NE(done["project"].value("delivery_warning", "").find("'" + shared_link.string() + "' is a symbolic link"),
            std::string::npos)
      << done["project"].dump(2);
  EXPECT_TRUE(done["project"]["final"]["device_delivery"]["shared_export"].is_null())
      << done["project"]["final"].dump(2);
  EXPECT_TRUE(fs::is_empty(shared_real)) << command_output("ls -la '" + shared_real.string() + "'");
  n.expect_run_left_nothing();
}

// The critic refuses the first edit: within the pass limit the run revises the shot its refusal
// points at, in a successor run of the same job, and the edit it reviews next ships.
TEST(MusicVideoRoad, ARefusedEditIsRevisedWithinThePassLimitAndThenShips) {
  RoadNode n("critic-reject-once");
  const std::string song = n.song(6, "", 5.5);  // quiet at every shot: one passing take of each
  ASSERT_FALSE(song.empty()) << "sox or the upload failed";
  // The edit that ships is also exported to a shared folder under the shared media root.
  const fs::path shared_out = n.work.path() / "shared" / "out";
  fs::create_directories(shared_out);
  json request = road_request(song, "road-revise");
  request["delivery_export_dir"] = shared_out.string();
  const json answer = n.create(request);
  ASSERT_EQ(answer.value("accepted", false), true) << answer.dump(2) << n.node->output();
  const std::string id = answer["job_id"];
  // The refusal is seen while the revision runs: the project says which shot it revises.
  json revising;
  EXPECT_TRUE(wait_until(
      [&] {
        revising = n.project(id);
        return revising["project"].value("status", "") == "revising" ||
               revising["job"].value("status", "") == "completed" ||
               revising["job"].value("status", "") == "failed";
      },
      600s));
  const json done = n.until_ended(id, 600s);
  ASSERT_EQ(done["job"].value("status", ""), "completed") << done.dump(2) << n.node->output();
  const json& revision = done["project"]["autonomous_revision"];
  EXPECT_EQ(revision["pass"], 1) << done["project"].dump(2);
  EXPECT_EQ(revision["source"], "whole_video_review");
  EXPECT_EQ(revision["limit"], 2);
  EXPECT_EQ(revision["reason"], "shot 2 repeats shot 1");
  // The refusal names no sample of its own, so the middle shot is the one redone.
  EXPECT_EQ(revision["shot_indices"], json::array({1}));
  EXPECT_EQ(done["project"]["final_candidate"]["whole_video_review"]["ship"], true);
  // What a restart of the job would resume with: the revision run's request, its pass counted.
  const json& stored = done["project"]["production_request"];
  EXPECT_EQ(stored["autonomous_revision_pass"], 1) << stored.dump(2);
  EXPECT_FALSE(stored.contains("revision_shot_indices")) << stored.dump(2);
  const fs::path master = n.project_folder(id) / "delivery" / "master.mp4";
  ASSERT_TRUE(fs::is_regular_file(master));
  EXPECT_EQ(done["job"]["artifact"]["sha256"], video_test::sha256_of(master));
  // Only the verified master that shipped reaches the shared folder, whole, under its final name.
  const json& exported = done["project"]["final"]["device_delivery"]["shared_export"];
  ASSERT_TRUE(exported.is_object()) << done["project"].dump(2);
  EXPECT_EQ(exported["sha256"], video_test::sha256_of(master)) << exported.dump(2);
  EXPECT_EQ(fs::path(exported.value("path", "")).parent_path(), fs::canonical(shared_out)) << exported.dump(2);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(shared_out)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{exported.value("filename", "")}) << exported.dump(2);
  EXPECT_EQ(read_file_bytes(shared_out / exported.value("filename", "")), read_file_bytes(master));
  n.expect_run_left_nothing();
}

// Account 2's project whose middle shot never moves: each of its takes opens on the last frame of
// the first shot and then holds still, so the real movement gate refuses every one. The job fails
// naming the shot after its takes, every take is kept in the record, and nothing of the project is
// another account's.
TEST(MusicVideoRoad, AShotFailingEveryTakeFailsTheJobOfItsOwnAccountNamingTheShot) {
  RoadNode n("critic-ship");
  n.set_video_mode("travel still-when:lanterns");
  const TwoAccountTokens tokens = sign_in_owner_and_guest(n.port, n.node->output());
  ASSERT_FALSE(tokens.guest.empty()) << n.node->output();
  n.bearer = tokens.guest;
  const std::string song = n.song();
  ASSERT_FALSE(song.empty()) << "sox or the upload failed";
  const json answer = n.create(road_request(song, "road-still"));
  ASSERT_EQ(answer.value("accepted", false), true) << answer.dump(2) << n.node->output();
  const std::string id = answer["job_id"];
  const json done = n.until_ended(id, 600s);
  ASSERT_EQ(done["job"].value("status", ""), "failed") << done.dump(2) << n.node->output();
  EXPECT_EQ(
      done["job"]["error"],
      "shot_002 failed the required motion, identity, semantic, anatomy, or temporal quality gates after 2 "
      "attempt(s)");
  const json& project = done["project"];
  EXPECT_EQ(project["status"], "failed");
  EXPECT_EQ(project["phase"], "shot_002 failed mandatory quality gates");
  const json& failed = project["failed_shot"];
  EXPECT_EQ(failed["shot_index"], 1) << failed.dump(2);
  EXPECT_EQ(failed["shot_id"], "shot_002");
  EXPECT_EQ(failed["reason"], "No attempt passed every mandatory quality gate");
  // Both takes are kept, each refused by the movement gate for a clip that does not move.
  ASSERT_EQ(failed["attempts"].size(), 2u) << failed.dump(2);
  for (const json& attempt : failed["attempts"]) {
    EXPECT_EQ(attempt["motion_quality"]["ok"], false) << attempt.dump(2);
    EXPECT_NE(attempt.value("error", "").find("failed the independent movement/camera quality gate"),
              std::string::npos)
        << attempt.dump(2);
    EXPECT_NE(attempt.value("error", "").find("\"travel_fraction\":0.0"), std::string::npos)
        << attempt.dump(2);
  }
  // The first shot was accepted and kept; the runtime was asked for exactly the two still takes.
  ASSERT_EQ(project["accepted_clips"].size(), 1u) << project["accepted_clips"].dump(2);
  EXPECT_EQ(project["accepted_clips"][0]["shot_index"], 0);
  size_t still = 0;
  std::istringstream requests(read_file_bytes(n.bin / "sd-server.requests.jsonl"));
  for (std::string line; std::getline(requests, line);)
    if (json::parse(line, nullptr, false).value("video_mode", "") == "still") ++still;
  EXPECT_EQ(still, 2u);

  // The job and its project are account 2's alone: the owner, by token or local key, learns nothing.
  n.bearer = tokens.owner;
  EXPECT_EQ(n.project_reply(id).value_or(HttpReply{}).status, 404);
  n.bearer.clear();
  EXPECT_EQ(n.project_reply(id).value_or(HttpReply{}).status, 404);
  const auto guest = read_node_column(n.data / "sivora.db", "SELECT id FROM users WHERE username = 'sam'");
  ASSERT_EQ(guest.size(), 1u);
  for (const std::string prefix : {"media_job_v1::", "music_video_project_v1::"})
    EXPECT_EQ(read_node_column(n.data / "sivora.db",
                               "SELECT user_id FROM settings WHERE key = '" + prefix + id + "'"),
              guest)
        << prefix;
  n.expect_run_left_nothing();
}

// A shot that failed every take is revised by asking for an archived storyboard candidate. The
// node checks the candidate itself with the vision lane (its art-director scoring and its audit)
// and the lettering read: a candidate scored below the floors is refused and nothing changes; a
// passing one is filed as the shot's director frame and the resumed run opens the shot on it.
TEST(MusicVideoRoad, AnArchivedCandidateIsCheckedByTheNodeBeforeTheRevisedShotOpensOnIt) {
  RoadNode n("critic-ship");
  n.set_video_mode("travel still-when:lanterns");
  const std::string song = n.song(6, "", 5.5);  // quiet at every shot: one passing take of each
  ASSERT_FALSE(song.empty()) << "sox or the upload failed";
  const json answer = n.create(road_request(song, "road-candidate"));
  ASSERT_EQ(answer.value("accepted", false), true) << answer.dump(2) << n.node->output();
  const std::string id = answer["job_id"];
  const json failed = n.until_ended(id, 600s);
  ASSERT_EQ(failed["job"].value("status", ""), "failed") << failed.dump(2) << n.node->output();
  ASSERT_EQ(failed["project"]["failed_shot"]["shot_index"], 1);

  // The candidate an earlier look at the shot archived: colour bars, which carry no lettering.
  const fs::path folder = n.project_folder(id);
  const fs::path candidate = folder / "takes" / "director_shot_002_candidate_02.png";
  ASSERT_EQ(
      std::system(("ffmpeg -nostdin -y -loglevel error -f lavfi -i smptebars=size=320x180 -frames:v 1 '" +
                   candidate.string() + "'")
                      .c_str()),
      0);
  const fs::path installed = folder / "sources" / "director_frame_shot_002.png";
  const auto revise = [&] {
    auto reply = http_send(
        n.port, "POST", "/api/generate/video/music-project/" + id + "/revise",
        n.with({{"Content-Type", "application/json"}}),
        json{{"instruction", "Reuse candidate 2 for the lantern shot."}, {"max_retries_per_shot", 2}}.dump(),
        60s);
    return reply ? json::parse(reply->body, nullptr, false) : json{{"transport", "failed"}};
  };
  const auto seen = [&] { return read_file_bytes(n.bin / "seen.log"); };
  const std::string audit = R"({"single_continuous_scene":true,"counts_match":true,"colors_match":true,)"
                            R"("no_duplicate_subjects":true,"passed":true,"reason":"one continuous place"})";
  std::ofstream(n.bin / "frame_audit.json") << audit;
  const auto verdict = [](double visual, const char* reason) {
    return json{{"visual_match", visual},
                {"lyric_match", 0.85},
                {"composition_quality", 0.9},
                {"anatomy_quality", 0.95},
                {"object_integrity", 0.95},
                {"text_free", true},
                {"required_elements_present", true},
                {"passed", visual >= 0.8},
                {"reason", reason}}
        .dump();
  };

  // Scored below the visual floor: refused with the check's own text, the project left as it was.
  std::ofstream(n.bin / "frame_verdict.json") << verdict(0.4, "Bars, not lanterns over water.");
  const size_t scored_before = count_of(seen(), "director frame score");
  const json refused = revise();
  EXPECT_EQ(refused, (json{{"error",
                            "Candidate reuse failed current visual verification: Director frame rejected: "
                            "visual=0.400, lyric=0.850, composition=0.900, anatomy=0.950, "
                            "object_integrity=0.950, text_free=true. Bars, not lanterns over water."}}))
      << refused.dump(2) << n.node->output();
  EXPECT_GT(count_of(seen(), "director frame score"), scored_before) << seen();
  EXPECT_FALSE(fs::exists(installed));
  const json unchanged = n.project(id);
  EXPECT_EQ(unchanged["project"]["status"], "failed");
  EXPECT_EQ(unchanged["job"]["status"], "failed");
  EXPECT_EQ(unchanged["project"]["failed_shot"], failed["project"]["failed_shot"]);

  // Scored above every floor, audited clean and read without lettering: installed and rendered from.
  std::ofstream(n.bin / "frame_verdict.json")
      << verdict(0.9, "Lantern-coloured bands of light over dark water.");
  n.set_video_mode("travel");
  const size_t audited_before = count_of(seen(), "director frame audit");
  const size_t takes_before = count_of(read_file_bytes(n.bin / "sd-server.requests.jsonl"), "\n");
  const json accepted = revise();
  ASSERT_EQ(accepted.value("accepted", false), true) << accepted.dump(2) << n.node->output();
  EXPECT_EQ(accepted["revised_shot_indices"], json::array());
  EXPECT_GT(count_of(seen(), "director frame audit"), audited_before) << seen();
  ASSERT_TRUE(fs::is_regular_file(installed));
  EXPECT_EQ(read_file_bytes(installed), read_file_bytes(candidate));

  const json done = n.until_ended(id, 600s);
  ASSERT_EQ(done["job"].value("status", ""), "completed") << done.dump(2) << n.node->output();
  const json& project = done["project"];
  json frame;
  for (const json& f : project["director_frames"])
    if (f.value("shot_index", -1) == 1) frame = f;
  EXPECT_EQ(frame.value("project_path", ""), installed.string()) << project["director_frames"].dump(2);
  EXPECT_EQ(frame["frame_quality"]["visual_match"], 0.9);
  EXPECT_EQ(frame["frame_quality"]["adversarial_audit"], json::parse(audit));
  bool logged = false;
  for (const json& entry : project["review_log"])
    logged = logged || (entry.value("decision", "") == "accepted_reuse" && entry.value("candidate", 0) == 2 &&
                        entry.value("shot_id", "") == "shot_002");
  EXPECT_TRUE(logged) << project["review_log"].dump(2);
  // A restart of the project would resume with the revise's request (its retries, the archived
  // song), not the create's, and without the controls of that one run.
  const json& stored = project["production_request"];
  EXPECT_EQ(stored["max_retries_per_shot"], 2) << stored.dump(2);
  EXPECT_EQ(stored["enhance_clips"], true);
  EXPECT_EQ(stored["autonomous_revision_pass"], 0);
  EXPECT_EQ(stored["audio_path"], project["sources"]["song"]);
  for (const char* control : {"resume_existing", "revision_shot_indices", "revision_instruction"})
    EXPECT_FALSE(stored.contains(control)) << control;
  // The revised shot's first take is the first render after the revise, and it opens on the
  // installed candidate.
  std::istringstream requests(read_file_bytes(n.bin / "sd-server.requests.jsonl"));
  std::vector<json> after;
  size_t line_no = 0;
  for (std::string line; std::getline(requests, line); ++line_no)
    if (line_no >= takes_before) after.push_back(json::parse(line, nullptr, false));
  ASSERT_FALSE(after.empty());
  ASSERT_TRUE(after.front()["body"]["init_image"].is_string()) << after.front()["body"].dump().substr(0, 400);
  EXPECT_EQ(after.front()["body"]["init_image"], command_output("base64 -w0 '" + installed.string() + "'"));
  n.expect_run_left_nothing();
}

}  // namespace
}  // namespace sivo::e2e
