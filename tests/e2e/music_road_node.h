// The node the whole-road music-video tests run: the director's chat lane is scripted, the takes
// come from the media runtime's stand-in (its clips open on the first frame they are given), the
// gates' interpreter is their stand-in with the movement gate real, the vision lane's engine is the
// speech stand-in with the vision model's files, and the whole-video critic is a stand-in that
// ships or refuses by its mode. With helpers to make and upload a sox song, read the project
// through its route, and check that a run left nothing behind.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "image_node.h"
#include "music_director_standin.h"
#include "node_harness.h"
#include "video_node.h"

namespace sivo::e2e {
namespace music_road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RoadNode : ImageNode {
  using json = nlohmann::json;

  ScriptedDirector director;  // asked for nothing while the request brings its cues
  fs::path qc = work.path() / "qc" / "python";
  fs::path gates = work.path() / "gates" / "python";
  fs::path tmp = work.path() / "tmp";
  std::string bearer;  // when set, the calls are this account's; else the device owner's local key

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
    // The gates' stand-in starts under the set-up's interpreter itself: through a version manager's
    // shims each of a run's many gate calls first ran a chain of shell scripts.
    {
      std::string script =
          read_file_bytes(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/video_gate_python_standin.py");
      std::ofstream(gates) << "#!" << video_test::gate_python() << script.substr(script.find('\n'));
    }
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
           // Takes polished at the smallest size and the edit cut at its smallest height: the road's
           // checks hold at any size, and the polish and the motion-interpolated cut made from it
           // were most of each run's time (the cut estimates motion on the polished frames, so its
           // cost follows their size).
           {"SIVO_MUSIC_POLISH_WIDTH", "256"},
           {"SIVO_MUSIC_POLISH_HEIGHT", "144"},
           {"SIVO_MUSIC_EDIT_MAX_HEIGHT", "384"},
           // The edit at its fewest frames a second: each frame of it is interpolated from the clips.
           {"SIVO_MUSIC_EDIT_FRAME_RATE", "8"},
           {"SIVO_SHARED_MEDIA_ROOTS", (work.path() / "shared").string()},
           {"TMPDIR", tmp.string()}});
  }

  // A song of `seconds` whole seconds, a tone with a click on every half second, uploaded as the
  // caller (or, with `token`, as that token's account); its stored path. With `loud_from`, the tone
  // is three times as loud from that second on. A song's energy is read against its loudest part,
  // and the plan wants two passing takes of a shot that starts where the song is loud, one of a
  // quiet shot: a test that does not look at how a shot's takes are chosen keeps its shots quiet,
  // at half the renders and gates.
  std::string song(int seconds = 6, const std::string& token = "",
                   std::optional<double> loud_from = std::nullopt) {
    const std::string clicks = std::to_string(2 * seconds - 1);
    const std::string tone = loud_from ? fmt::format("synth {} sine 220 vol 0.3 : synth {} sine 220 vol 0.9",
                                                     *loud_from, seconds - *loud_from)
                                       : fmt::format("synth {} sine 220 vol 0.3", seconds);
    const std::string make =
        "cd '" + work.path().string() + "' && sox -n -r 48000 -c 2 tone.wav " + tone +
        " && "
        "sox -n -r 48000 -c 2 click.wav synth 0.02 square 1000 vol 0.9 : synth 0.48 sine 0 vol 0 && "
        "sox click.wav clicks.wav repeat " +
        clicks + " && sox -m tone.wav clicks.wav song.wav";
    if (std::system(make.c_str()) != 0) return "";
    return upload(work.path() / "song.wav", "song.wav", "audio/wav", token);
  }
  std::string upload(const fs::path& file, const std::string& name, const std::string& type,
                     const std::string& token = "") {
    const std::string boundary = "s0ng";
    const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" +
                             name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + read_file_bytes(file) +
                             "\r\n--" + boundary + "--\r\n";
    std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    if (token.empty())
      headers = with(std::move(headers));
    else
      headers.emplace_back("Authorization", "Bearer " + token);
    auto reply = http_send(port, "POST", "/api/upload", headers, form, 10s);
    if (!reply || reply->status != 200) return "";
    return json::parse(reply->body).value("path", "");
  }
  void set_video_mode(const std::string& mode) const { std::ofstream(bin / "sd-server.video_mode") << mode; }
  // Every take whose prompt holds `words` fails in the runtime, as a render that runs out of memory.
  void fail_takes_with(const std::string& words) const {
    std::ofstream(bin / "sd-server.video_fail_words") << words;
  }
  // The caller's credential added to `headers`.
  std::vector<std::pair<std::string, std::string>> with(
      std::vector<std::pair<std::string, std::string>> headers) const {
    if (bearer.empty())
      headers.emplace_back("x-sivo-local-key", key);
    else
      headers.emplace_back("Authorization", "Bearer " + bearer);
    return headers;
  }
  json create(const json& body) {
    auto reply = http_send(port, "POST", "/api/generate/video/music-project",
                           with({{"Content-Type", "application/json"}}), body.dump(), 240s);
    if (!reply) return json{{"transport", "failed"}};
    return json::parse(reply->body, nullptr, false);
  }
  std::optional<HttpReply> project_reply(const std::string& id) {
    return http_request(port, "GET", "/api/generate/video/music-project/" + id, with({}), 10s);
  }
  json project(const std::string& id) {
    auto reply = project_reply(id);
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
      if (is_kept_embedding_program(cmdline)) continue;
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

}  // namespace music_road
using music_road::RoadNode;

}  // namespace sivo::e2e
