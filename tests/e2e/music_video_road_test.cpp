// A music video made whole through the built node: a 6 s sox song with a click on every beat, timed
// lyrics and people-free cues are posted to the create route; the director's chat lane is scripted,
// the takes come from the media runtime's stand-in (its clips open on the first frame they are
// given), the gates' interpreter is their stand-in with the movement gate real, and the proof runs
// for real while the whole-video critic is a stand-in that ships or refuses by its mode. The project
// is polled through its route to its end and the delivered files are read back with ffprobe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "image_node.h"
#include "music_director_standin.h"
#include "node_harness.h"
#include "video_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct RoadNode : ImageNode {
  ScriptedDirector director;  // asked for nothing while the request brings its cues
  fs::path qc = work.path() / "qc" / "python";
  fs::path gates = work.path() / "gates" / "python";
  fs::path tmp = work.path() / "tmp";

  explicit RoadNode(const std::string& critic_mode) {
    // The Wan model the plan names for people-free shots, with the companions the runtime loads.
    prepare("wan2.2_ti2v_5B_fp16.safetensors", 4096);
    std::ofstream(data / "models" / "umt5-xxl-encoder-F16.gguf") << "weights";
    std::ofstream(data / "models" / "wan2.2_vae.safetensors") << "weights";
    // The LTX file the plan knows by name is installed too, but this node's media runtime does not
    // load LTX: the plan must name the Wan model, or every take would fail at the runtime's start.
    std::ofstream(data / "models" / "ltx-2.3-22b-dev-Q4_K_M.gguf") << "weights";
    // The vision lane's engine: the speech stand-in, started with the vision model's files.
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/speech_standin.py", bin / "llama-server");
    ::chmod((bin / "llama-server").c_str(), 0700);
    std::ofstream(bin / "sees.txt") << "an empty pier at dusk";
    std::ofstream(bin / "words.txt") << "unused";
    std::ofstream(bin / "clip_verdict.json")
        << R"({"visual_match":0.9,"lyric_match":0.85,"composition_quality":0.9,"anatomy_quality":0.95,)"
           R"("temporal_stability":0.9,"required_elements_present":true,"unexpected_person_present":false,)"
           R"("passed":true,"reason":"An empty pier at dusk under lanterns, the camera panning right."})";
    std::ofstream(data / "models" / "qwen2-vl-2b-instruct-q4_k_m.gguf") << "GGUF";
    std::ofstream(data / "models" / "mmproj-qwen2-vl-2b-instruct-f16.gguf") << "GGUF";
    for (const fs::path& p : {qc, gates}) fs::create_directories(p.parent_path());
    fs::create_directories(tmp);
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "src/media/music/render/testing/qc_python_standin.sh", qc);
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/video_gate_python_standin.py", gates);
    ::chmod(qc.c_str(), 0700);
    ::chmod(gates.c_str(), 0700);
    std::ofstream(qc.string() + ".real") << video_test::gate_python();
    std::ofstream(qc.string() + ".mode") << critic_mode;
    std::ofstream(gates.string() + ".real") << video_test::gate_python();
    set_video_mode("travel");
    start({{"SIVO_LLAMA_PORT", std::to_string(director.port())},
           {"SIVO_LLAMA_SERVER_BIN", (bin / "llama-server").string()},
           {"SIVO_VISION_LLAMA_PORT", std::to_string(free_port())},
           {"SIVO_MEDIA_QC_PYTHON", qc.string()},
           {"SIVO_VIDEO_QC_PYTHON", gates.string()},
           {"SIVO_FACE_QC_PYTHON", gates.string()},
           {"SIVO_NATIVE_VIDEO_POLL_MS", "50"},
           {"SIVO_MUSIC_CONTINUITY_SETTLE_MS", "10"},
           {"TMPDIR", tmp.string()}});
  }

  std::string song() {
    const std::string make =
        "cd '" + work.path().string() +
        "' && sox -n -r 48000 -c 2 tone.wav synth 6 sine 220 vol 0.3 && "
        "sox -n -r 48000 -c 2 click.wav synth 0.02 square 1000 vol 0.9 : synth 0.48 sine 0 vol 0 && "
        "sox click.wav clicks.wav repeat 11 && sox -m tone.wav clicks.wav song.wav";
    if (std::system(make.c_str()) != 0) return "";
    return upload(work.path() / "song.wav", "song.wav", "audio/wav");
  }
  std::string upload(const fs::path& file, const std::string& name, const std::string& type) {
    const std::string boundary = "s0ng";
    const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" +
                             name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + read_file_bytes(file) +
                             "\r\n--" + boundary + "--\r\n";
    auto reply =
        http_send(port, "POST", "/api/upload",
                  {{"x-sivo-local-key", key}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                  form, 10s);
    if (!reply || reply->status != 200) return "";
    return json::parse(reply->body).value("path", "");
  }
  void set_video_mode(const std::string& mode) const { std::ofstream(bin / "sd-server.video_mode") << mode; }
  json create(const json& body) {
    auto reply = post_json_with_local_key(port, key, "/api/generate/video/music-project", body.dump(), 240s);
    if (!reply) return json{{"transport", "failed"}};
    return json::parse(reply->body, nullptr, false);
  }
  json project(const std::string& id) {
    auto reply = http_request(port, "GET", "/api/generate/video/music-project/" + id,
                              {{"x-sivo-local-key", key}}, 10s);
    if (!reply) return json{{"transport", "failed"}};
    return json::parse(reply->body, nullptr, false);
  }
  // Polls the project until its job has ended; its last answer.
  json until_ended(const std::string& id, std::chrono::seconds limit) {
    json last;
    wait_until(
        [&] {
          last = project(id);
          const std::string s = last.is_object() && last.contains("job") && last["job"].is_object()
                                    ? last["job"].value("status", "")
                                    : "";
          return s == "completed" || s == "failed" || s == "cancelled";
        },
        limit);
    return last;
  }
  // The command lines of the node's children other than its two lanes (the media runtime and the
  // vision engine), which stay up between renders.
  std::vector<std::string> run_children() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string stat = read_file_bytes(entry.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent != node->pid()) continue;
      std::string cmdline = read_file_bytes(entry.path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find((bin / "sd-server").string()) != std::string::npos ||
          cmdline.find((bin / "llama-server").string()) != std::string::npos)
        continue;
      found.push_back(cmdline);
    }
    return found;
  }
  // After a run: no encoder, probe or script of it still running, no temporary folder left in the
  // node's own temporary folder, and the render lock free for the next render.
  void expect_run_left_nothing() const {
    std::vector<std::string> left;
    EXPECT_TRUE(wait_until(
        [&] {
          left = run_children();
          return left.empty();
        },
        20s))
        << ::testing::PrintToString(left);
    EXPECT_TRUE(fs::is_empty(tmp)) << command_output("ls -la '" + tmp.string() + "'");
    EXPECT_EQ(std::system(("flock -n '" + lock.string() + "' true").c_str()), 0) << "the render lock is held";
  }
  fs::path project_folder(const std::string& id) const {
    return work.path() / "share" / "sivora" / "projects" / "music-videos" / id;
  }
};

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
