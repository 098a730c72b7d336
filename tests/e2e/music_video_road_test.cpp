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
      {"max_retries_per_shot", 1}};
}

json probe_of(const fs::path& file) {
  return json::parse(command_output("ffprobe -v error -show_entries "
                                    "stream=codec_type,sample_rate,width,height:format=duration -of json '" +
                                    file.string() + "'"),
                     nullptr, false);
}

TEST(MusicVideoRoad, ASongBecomesAVerifiedMasterWithItsPreviewAndProof) {
  RoadNode n("critic-ship");
  const std::string song = n.song();
  ASSERT_FALSE(song.empty()) << "sox or the upload failed";
  const json answer = n.create(road_request(song, "road-ship"));
  ASSERT_EQ(answer.value("accepted", false), true) << answer.dump(2) << n.node->output();
  for (const json& shot : answer["project"]["plan"]["shots"]) {
    EXPECT_EQ(shot["native_model"], "wan2.2_ti2v_5B_fp16.safetensors") << shot.dump(2);
    EXPECT_EQ(shot["model"], "wan5b") << shot.dump(2);
  }
  const std::string id = answer["job_id"];
  const json done = n.until_ended(id, 600s);
  ASSERT_EQ(done["job"].value("status", ""), "completed") << done.dump(2) << n.node->output();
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
  for (const json& s : probe["streams"])
    if (s["codec_type"] == "audio") audio_48k = s["sample_rate"] == "48000";
  EXPECT_TRUE(audio_48k) << probe.dump();
  // The phone preview beside the master, and the proof's eight frames.
  bool phone = false;
  for (const auto& entry : fs::directory_iterator(folder / "delivery"))
    if (entry.path().filename().string().find("phone") != std::string::npos) phone = true;
  EXPECT_TRUE(phone) << command_output("ls -R '" + folder.string() + "'");
  EXPECT_EQ(done["project"]["final"]["proof"]["frame_count"], 8) << done["project"]["final"].dump(2);
  n.expect_run_left_nothing();
}

// The critic refuses the first edit: within the pass limit the run revises the shot its refusal
// points at, in a successor run of the same job, and the edit it reviews next ships.
TEST(MusicVideoRoad, ARefusedEditIsRevisedWithinThePassLimitAndThenShips) {
  RoadNode n("critic-reject-once");
  const std::string song = n.song();
  ASSERT_FALSE(song.empty()) << "sox or the upload failed";
  const json answer = n.create(road_request(song, "road-revise"));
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
  const fs::path master = n.project_folder(id) / "delivery" / "master.mp4";
  ASSERT_TRUE(fs::is_regular_file(master));
  EXPECT_EQ(done["job"]["artifact"]["sha256"], video_test::sha256_of(master));
  n.expect_run_left_nothing();
}

}  // namespace
}  // namespace sivo::e2e
