// The operator's media tools through the built binary. It watches a video: the scripted model calls
// watch_video on a clip in the node's media outputs; the node samples its frames with ffmpeg and
// reads its speech (spoken by espeak-ng here) with the installed whisper.cpp road, and the result
// the model gets back says the picture could not be seen (no vision model here) and what was said.
// It looks at pictures with describe_image: a file past 16 MiB is refused unread, and while a render
// holds the media slot (a video job on the stand-in runtime that never finishes) the answer says
// the vision model is busy rather than missing, and read_file on a picture looks at it the same way.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "code_task_node.h"
#include "core/process.h"
#include "core/testing/installed.h"
#include "core/usable_cores.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

// The model: a starter breakdown, and the fix with the given turns before the turn at `at`.
std::unique_ptr<Lane> media_lane(std::vector<json> turns, size_t at) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
  lane->add_phase(
      Lane::kStarterMarker,
      {Lane::turn({}, R"({"understood":"add subtracts; make it add","plan":["read","fix","test"]})")});
  std::vector<json> execute = fix_turns();
  execute.insert(execute.begin() + static_cast<std::ptrdiff_t>(at), turns.begin(), turns.end());
  lane->add_phase(kExecuteMarker, std::move(execute));
  return lane;
}

// A short clip in the node's media outputs, "ferry-note.mp4", whose sound speaks the words
// (espeak-ng).
fs::path spoken_clip(const CodeNode& n, const std::string& words) {
  const fs::path outputs = n.work.path() / "share" / "sivora" / "outputs";
  fs::create_directories(outputs);
  const fs::path speech = n.work.path() / "speech.wav";
  command_output("espeak-ng -s 130 -w '" + speech.string() + "' '" + words + "'");
  command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=10 -i '" +
                 speech.string() + "' -shortest -c:v libx264 -pix_fmt yuv420p -c:a aac '" +
                 (outputs / "ferry-note.mp4").string() + "'");
  return outputs / "ferry-note.mp4";
}

TEST(OperatorMediaTools, TheRunWatchesAClipAndReadsWhatIsSaid) {
  CodeNode n(media_lane(
      {Lane::turn({call("e0", "watch_video", {{"source", "/media/outputs/ferry-note.mp4"}})})}, 0));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  ASSERT_TRUE(fs::is_regular_file(spoken_clip(
      n, "The ferry leaves the harbour at nine in the morning, and the fishing boats come back at noon.")));
  const fs::path repo = make_repo(n.work.path());

  const auto started = n.start("watch1", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const int64_t conversation = started.second["conversation_id"];
  n.wait_end("watch1");
  const std::vector<json> events = n.finished_events(conversation);
  std::string result;
  for (const auto& e : events)
    if (e.value("type", "") == "tool_result" && e.value("tool", "") == "watch_video")
      result = e["result"].dump();
  std::string seen;
  for (const auto& e : events) seen += e.value("type", "") + ":" + e.value("tool", "") + " ";
  ASSERT_FALSE(result.empty()) << seen;
  EXPECT_NE(result.find("I could not SEE \\\"ferry-note\\\""), std::string::npos) << result;
  EXPECT_NE(result.find("the vision lane is unavailable"), std::string::npos) << result;
  std::string lower = result;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("what is said/sung in it"), std::string::npos) << result;
  EXPECT_NE(lower.find("ferry"), std::string::npos) << result;
  EXPECT_NE(lower.find("boats"), std::string::npos) << result;
}

// The results of the run's calls of one tool, in order.
std::vector<std::string> results_of(const std::vector<json>& events, const std::string& tool) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.value("type", "") == "tool_result" && e.value("tool", "") == tool)
      out.push_back(e["result"].dump());
  return out;
}

// A clip in the run's own folder is watched where the run has it; a path that leads out of the
// folder (and out of the media folders) is refused unread, never searched for as a title.
TEST(OperatorMediaTools, AClipInTheRunsFolderIsWatchedAndNothingOutsideIt) {
  CodeNode n(media_lane({Lane::turn({call("e0", "watch_video", {{"source", "lesson.mp4"}}),
                                     call("e1", "watch_video", {{"source", "../outside.mp4"}}),
                                     call("e2", "watch_video", {{"source", "/etc/hostname"}})})},
                        0));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path clip = spoken_clip(n, "Open the tray and pull the paper out slowly, then close the tray again.");
  const fs::path repo = make_repo(n.work.path());
  fs::copy_file(clip, repo / "lesson.mp4");
  fs::copy_file(clip, repo.parent_path() / "outside.mp4");
  fs::remove(clip);  // only the run's folder holds it now
  ASSERT_EQ(git(repo, {"add", "-A"}), 0);
  ASSERT_EQ(git(repo, {"commit", "-qm", "lesson"}), 0);
  const auto started = n.start("watch-local", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  n.wait_end("watch-local");
  const auto results = results_of(n.finished_events(started.second["conversation_id"]), "watch_video");
  ASSERT_GE(results.size(), 3u) << n.node->output();
  EXPECT_NE(results[0].find("I could not SEE \\\"lesson\\\""), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("tray"), std::string::npos) << results[0];
  for (size_t i : {1u, 2u})
    EXPECT_NE(results[i].find("Could not watch that video: that is not a video file in this run's folder or this "
                              "device's media or uploads folders"),
              std::string::npos)
        << results[i];
}

// A skill from a video: with no vision model the clip is never seen, so no skill is distilled from
// its narration alone and nothing waits for the owner; a clip with no picture at all fails on the
// frame sampling with the sampler's own reason; a call without a source is told what it needs. The owner (and only the owner) sees the candidates waiting and promotes one into the
// learned skills, where skill_view reads it.
TEST(OperatorMediaTools, ASkillIsNeverLearnedFromAClipNobodySawAndCandidatesWaitForTheOwner) {
  // After the first read: the run's opening step explores with read-only tools only.
  CodeNode n(media_lane(
      {Lane::turn({call("e0", "learn_skill_from_video", {{"source", "/media/outputs/ferry-note.mp4"}}),
                   call("e0b", "learn_skill_from_video", {{"source", "/media/outputs/voice-only.mp4"}})}),
       Lane::turn({call("e00", "learn_skill_from_video", {{"source", "  "}})})},
      1));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path clip = spoken_clip(n, "Open the tray and pull the paper out slowly.");
  ASSERT_TRUE(fs::is_regular_file(clip));
  command_output("ffmpeg -nostdin -loglevel error -y -i '" + (n.work.path() / "speech.wav").string() +
                 "' -c:a aac '" + (clip.parent_path() / "voice-only.mp4").string() + "'");
  ASSERT_TRUE(fs::is_regular_file(clip.parent_path() / "voice-only.mp4"));
  const fs::path repo = make_repo(n.work.path());
  const auto started = n.start("learn1", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  n.wait_end("learn1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::vector<std::string> results = results_of(events, "learn_skill_from_video");
  ASSERT_GE(results.size(), 3u) << n.node->output();
  // (The stand-in may repeat its turns once the run shortens its conversation.)
  EXPECT_NE(
      results[0].find(
          "Did not create a skill from that video: watch_frames(vision): the vision lane is unavailable"),
      std::string::npos)
      << results[0];
  EXPECT_NE(results[1].find("Did not create a skill from that video: extract_frames: frame extraction failed: "
                            "Output file #0 does not contain any stream"),
            std::string::npos)
      << results[1];
  EXPECT_NE(
      results[2].find("learn_skill_from_video needs a `source`: an internet video URL or a path to a video "
                      "file on this device."),
      std::string::npos)
      << results[2];
  const fs::path learned = n.work.path() / "learned-skills";
  EXPECT_FALSE(fs::exists(learned / ".candidates" / "ferry_note"));

  const OperatorNode api{n.port};
  ASSERT_FALSE(n.guest.empty());
  EXPECT_EQ(api.call("GET", "/api/skills/candidates", n.owner).second, json({{"candidates", json::array()}}));
  // A candidate as the tool leaves one (the clip above could not be seen, so it is placed here).
  fs::create_directories(learned / ".candidates" / "fix_the_printer");
  std::ofstream(learned / ".candidates" / "fix_the_printer" / "SKILL.md")
      << "---\nname: fix_the_printer\ndescription: clears a paper jam\n---\n# Fix the printer\n";
  EXPECT_EQ(api.call("GET", "/api/skills/candidates", n.owner).second,
            json({{"candidates", json::array({"fix_the_printer"})}}));
  EXPECT_EQ(api.call("GET", "/api/skills/candidates", n.guest).first, 403);
  EXPECT_EQ(api.call("POST", "/api/skills/candidates/fix_the_printer/promote", n.guest).first, 403);
  EXPECT_EQ(api.call("POST", "/api/skills/candidates/nobody/promote", n.owner).second,
            json({{"ok", false}, {"error", "Error: no skill candidate 'nobody'"}}));
  const json promoted = api.call("POST", "/api/skills/candidates/fix_the_printer/promote", n.owner).second;
  EXPECT_EQ(promoted["ok"], true) << promoted;
  EXPECT_EQ(promoted["path"], (learned / "fix_the_printer" / "SKILL.md").string());
  EXPECT_TRUE(
      read_file_bytes(learned / "fix_the_printer" / "SKILL.md").starts_with("---\nname: fix_the_printer\n"));
  EXPECT_EQ(api.call("GET", "/api/skills/candidates", n.owner).second, json({{"candidates", json::array()}}));
}

// A media runtime stand-in in `media` whose video jobs never finish, and the node settings that
// use it, so that a render holds the media slot for as long as a test needs.
std::map<std::string, std::string> hanging_render_env(const TempDir& media) {
  fs::create_directories(media.path() / "bin");
  fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/sd_server_standin.py",
                media.path() / "bin" / "sd-server");
  fs::permissions(media.path() / "bin" / "sd-server", fs::perms::owner_all);
  std::ofstream(media.path() / "bin" / "sd-server.video_mode") << "hang";
  return {{"SIVO_SD_SERVER_BIN", (media.path() / "bin" / "sd-server").string()},
          {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(free_port())},
          {"SIVO_MEDIA_RENDER_LOCK", (media.path() / "render.lock").string()},
          {"SIVO_NATIVE_VIDEO_MIN_TIMEOUT_SECS", "1"},
          {"SIVO_NATIVE_VIDEO_POLL_MS", "50"}};
}

// A video job on the hanging runtime (with the native video model files it needs), once the
// runtime has its request: the render lock is held from then on.
std::future<std::optional<HttpReply>> hold_a_render(const CodeNode& n, const TempDir& media) {
  fs::create_directories(n.data / "models");
  for (const char* model :
       {"Wan2.2-TI2V-5B-Q8_0.gguf", "umt5-xxl-encoder-F16.gguf", "wan2.2_vae.safetensors"})
    std::ofstream(n.data / "models" / model) << "weights";
  const std::string key = read_local_key(n.data);
  auto render = std::async(std::launch::async, [port = n.port, key] {
    return post_json_with_local_key(port, key, "/api/generate/video",
                                    json{{"prompt", "held"}, {"timeout_seconds", 40}}.dump(), 90s);
  });
  EXPECT_TRUE(wait_until([&] { return fs::exists(media.path() / "bin" / "sd-server.requests.jsonl"); }, 30s))
      << n.node->output();
  return render;
}

TEST(OperatorMediaTools, DescribeImageRefusesAnOversizePictureAndWaitsOutARender) {
  TempDir media;
  const auto held = hanging_render_env(media);

  // After the first read: the run's opening step explores with read-only tools only.
  auto lane = media_lane({Lane::turn({call("e0", "describe_image", {{"path", "big.png"}})}),
                          Lane::turn({call("e00", "describe_image", {{"path", "shot.png"}})}),
                          Lane::turn({call("e01", "read_file", {{"path", "shot.png"}})})},
                         1);
  CodeNode n(std::move(lane), held);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  // One byte past the limit (sparse), and a real small picture.
  { std::ofstream(repo / "big.png") << "x"; }
  fs::resize_file(repo / "big.png", 16777217);
  command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=64x64 -frames:v 1 '" +
                 (repo / "shot.png").string() + "'");
  // Committed, so the run's worktree of the project holds them too.
  ASSERT_EQ(git(repo, {"add", "-A"}), 0);
  ASSERT_EQ(git(repo, {"commit", "-qm", "pictures"}), 0);

  // A render that holds the media slot for the whole run.
  auto render = hold_a_render(n, media);

  const auto started = n.start("look1", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const int64_t conversation = started.second["conversation_id"];
  n.wait_end("look1");
  const auto looked = results_of(n.finished_events(conversation), "describe_image");
  // The first two calls are the script's; the scripted lane may offer them again later.
  ASSERT_GE(looked.size(), 2u) << n.node->output();
  // The picture is named where the run's worktree holds it.
  EXPECT_NE(looked[0].find("big.png: it is 16777217 bytes, over the 16777216-byte limit for one picture."),
            std::string::npos)
      << looked[0];
  EXPECT_NE(
      looked[1].find("shot.png right now: the vision model shares its slot with the media pipeline, and a "
                     "render is using it."),
      std::string::npos)
      << looked[1];
  // A picture named to read_file is looked at the same way, not refused as a binary file.
  size_t seen_by_read = 0;
  for (const std::string& r : results_of(n.finished_events(conversation), "read_file"))
    seen_by_read += r.find("Cannot look at shot.png right now: the vision model shares its slot") != std::string::npos;
  EXPECT_GE(seen_by_read, 1u) << n.node->output();
  render.wait();
}

// The JSON object a tool's result holds.
json tool_json(const std::string& result_dump) {
  // The event holds the tool's JSON answer (with the event's own status marks), or a record whose
  // "output" is the tool's text.
  const json result = json::parse(result_dump);
  if (result.is_object() && !result.contains("output")) return result;
  const json text_value = result.is_object() ? result.value("output", json()) : result;
  if (!text_value.is_string()) return json();
  const std::string text = text_value.get<std::string>();
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos) return json();
  return json::parse(text.substr(open, close - open + 1), nullptr, false);
}

std::string sha256_hex_of(const fs::path& file) {
  const std::string out = command_output("sha256sum '" + file.string() + "'");
  return out.substr(0, out.find(' '));
}

uint32_t big_endian_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Blender for real, in the sandbox (after the run's first edit: the opening steps only explore): the run
// finds it, builds a small scene that is saved, exported and rendered into the workspace, and a script that
// writes outside the workspace fails there (the sandbox has no such place to write) and Blender ends with the
// raised error's status 42.
TEST(OperatorMediaTools, BlenderBuildsSavesExportsAndRendersInsideTheWorkspaceOnly) {
  SIVO_SKIP_UNLESS_INSTALLED(find_program("blender"))
      << "NOT TESTED HERE: Blender is not installed (scripts/setup installs it)";
  TempDir outside;
  const std::string escape = (outside.path() / "escape.txt").string();
  CodeNode n(media_lane(
      {Lane::turn({call("e0", "blender_setup", json::object()),
                   call("e00", "blender_run",
                        {{"script",
                          "bpy.ops.mesh.primitive_cube_add(size=1.0)\n"
                          "cube = bpy.context.active_object\n"
                          "cube.name = 'Crate'\n"
                          "cube.data.materials.append(bpy.data.materials.new('Wood'))\n"},
                         {"save_blend", "models/crate.blend"},
                         {"export", "models/crate.glb"},
                         {"render", "previews/crate.png"},
                         {"timeout_seconds", 300}}),
                   call("e000", "blender_run", {{"script", "open('" + escape + "', 'w').write('out')\n"}})})},
      2));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  // The run's worktree goes when the run ends: what Blender published there is copied out as soon
  // as its job's manifest says so.
  const fs::path kept = n.work.path() / "kept";
  fs::create_directories(kept);
  std::atomic<bool> ended{false};
  auto watcher = std::async(std::launch::async, [&] {
    while (!ended) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(n.data / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != "manifest.json") continue;
        const json manifest = json::parse(read_file_bytes(it->path()), nullptr, false);
        if (!manifest.is_object() || manifest.value("state", "") != "published") continue;
        // The scene's facts are written after the manifest is published: wait for them whole.
        const json facts = json::parse(read_file_bytes(it->path().parent_path() / "scene.json"), nullptr, false);
        if (!facts.is_object()) continue;
        fs::copy_file(it->path(), kept / "manifest.json", fs::copy_options::overwrite_existing, ec);
        fs::copy_file(it->path().parent_path() / "scene.json", kept / "scene.json",
                      fs::copy_options::overwrite_existing, ec);
        for (const auto& file : manifest["files"])
          fs::copy_file(file["path"].get<std::string>(), kept / file["role"].get<std::string>(),
                        fs::copy_options::overwrite_existing, ec);
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  });
  const auto started = n.start("blend1", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  n.wait_end("blend1");
  ended = true;
  ASSERT_TRUE(watcher.get()) << n.node->output();
  const auto events = n.finished_events(started.second["conversation_id"]);
  const auto setups = results_of(events, "blender_setup");
  const auto runs = results_of(events, "blender_run");
  ASSERT_GE(setups.size(), 1u) << n.node->output();
  ASSERT_GE(runs.size(), 2u) << n.node->output();

  const json setup = tool_json(setups[0]);
  EXPECT_EQ(setup["blender_present"], true) << setup;
  EXPECT_EQ(setup["blender_version"].get<std::string>().substr(0, 2), "3.") << setup;

  // What the run published: the manifest's three files, the scene's facts as Blender measured them.
  const json manifest = json::parse(read_file_bytes(kept / "manifest.json"));
  ASSERT_EQ(manifest["files"].size(), 3u) << manifest;
  std::map<std::string, json> placed;
  for (const auto& file : manifest["files"]) placed[file["role"]] = file;
  EXPECT_TRUE(placed["blend"]["path"].get<std::string>().ends_with("/models/crate.blend")) << manifest;
  EXPECT_TRUE(placed["render"]["path"].get<std::string>().ends_with("/previews/crate.png")) << manifest;
  for (const char* role : {"blend", "export", "render"})
    EXPECT_EQ(placed[role]["sha256"], sha256_hex_of(kept / role)) << role;
  const json facts = json::parse(read_file_bytes(kept / "scene.json"));
  EXPECT_EQ(facts["object_count"], 1) << "the preview camera and sun are not counted";
  EXPECT_EQ(facts["largest_object_m"], json({{"name", "Crate"}, {"dimensions_m", {1.0, 1.0, 1.0}}}));
  EXPECT_EQ(facts["objects_without_materials"], json::array());
  const std::string blend = read_file_bytes(kept / "blend");
  EXPECT_TRUE(blend.starts_with("BLENDER")) << blend.substr(0, 12);
  EXPECT_NE(blend.find("DNA1"), std::string::npos);
  EXPECT_NE(blend.find("ENDB", blend.size() - 32), std::string::npos);
  EXPECT_EQ(blend.find("SivoPreviewCamera"), std::string::npos);
  const std::string glb = read_file_bytes(kept / "export");
  ASSERT_GE(glb.size(), 12u);
  EXPECT_EQ(glb.substr(0, 4), "glTF");
  // The header's length (little-endian, after the magic and the version) is the file's.
  uint32_t glb_length = 0;
  for (size_t i = 0; i < 4; ++i)
    glb_length |= static_cast<uint32_t>(static_cast<unsigned char>(glb[8 + i])) << (8 * i);
  EXPECT_EQ(glb.size(), glb_length);
  const std::string png = read_file_bytes(kept / "render");
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(big_endian_at(png, 16), 640u);
  EXPECT_EQ(big_endian_at(png, 20), 400u);
  // A lit cube over a background is no flat picture; a blank one compresses to a few kilobytes.
  EXPECT_GT(png.size(), 8000u);

  const json escaped = tool_json(runs[1]);
  // (The event marks the failure as a warning in its own status.)
  const std::string problem = escaped.value("problem", "");
  EXPECT_TRUE(problem.starts_with("Blender exited 42:\n")) << escaped;
  EXPECT_NE(problem.find("Error: [Errno"), std::string::npos) << "the traceback says why: " << problem;
  EXPECT_FALSE(fs::exists(escape));
}

// The two speech engines' stand-ins (no speech-recognition model for them can be had here): the
// speech lane's engine, started by the node as its llama-server, and whisper-cli, found on the
// node's PATH. Each says in its answer what it heard: how long the clip's track is, once it has
// checked that the audio is 16 kHz mono 16-bit PCM, and the words of words.txt.
struct SpeechEngines {
  TempDir dir;
  fs::path bin = dir.path() / "bin";
  SpeechEngines() {
    fs::create_directories(bin);
    for (const char* name : {"llama-server", "whisper-cli"}) {
      fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/speech_standin.py", bin / name);
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    std::ofstream(bin / "words.txt") << "gulls circle over the quay";
  }
  std::map<std::string, std::string> env(uint16_t speech_port) const {
    return {{"SIVO_LLAMA_SERVER_BIN", (bin / "llama-server").string()},
            {"SIVO_SPEECH_LANE_PORT", std::to_string(speech_port)},
            {"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"}};
  }
  std::vector<std::string> lines(const char* log) const {
    std::vector<std::string> out;
    std::ifstream in(bin / log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// A speech model and its projector in the node's models folder (the stand-in only reads them).
void install_speech_model(const CodeNode& n) {
  fs::create_directories(n.data / "models");
  std::ofstream(n.data / "models" / "qwen3-asr-0.6b-q8_0.gguf") << "GGUF";
  std::ofstream(n.data / "models" / "mmproj-qwen3-asr-0.6b-f16.gguf") << "GGUF";
}

// The length of the clip's sound track as ffprobe reads it.
double audio_seconds(const fs::path& clip) {
  const std::string out = command_output("ffprobe -v error -select_streams a -show_entries stream=duration -of "
                                         "default=nw=1:nk=1 '" +
                                         clip.string() + "'");
  return std::stod(out);
}

// The seconds an engine measured of the audio it was sent (its heard.log line "<engine> <s>"), once
// they match the clip's track (the cut WAV may run a few milliseconds past the compressed track's
// stated length); empty otherwise.
std::string heard_seconds(const std::string& line, std::string_view engine, double track) {
  if (!line.starts_with(std::string(engine) + " ")) return "";
  const std::string seconds = line.substr(engine.size() + 1);
  return std::abs(std::stod(seconds) - track) < 0.2 ? seconds : "";
}

// Runs the scripted task as the session and answers what its watch_video calls returned, in
// order; empty when the run could not start.
std::vector<std::string> watch_results_of_run(const CodeNode& n, const std::string& session) {
  const auto started = n.start(session, kTask, make_repo(n.work.path()));
  EXPECT_EQ(started.first, 200) << started.second;
  if (started.first != 200) return {};
  n.wait_end(session);
  return results_of(n.finished_events(started.second["conversation_id"]), "watch_video");
}

// A clip without captions is heard by the speech lane: the node starts its own engine on the
// speech model and its projector with this launch's key (the stand-in answers nothing without
// it), sends it the clip's track cut as 16 kHz mono PCM, and reports the words it heard; the
// next clip finds the lane up and starts nothing.
TEST(OperatorMediaTools, AClipsSpeechIsHeardByTheSpeechLaneTheNodeStartsOnce) {
  SpeechEngines engines;
  const uint16_t speech_port = free_port();
  const json watch = {{"source", "/media/outputs/ferry-note.mp4"}};
  CodeNode n(media_lane({Lane::turn({call("e0", "watch_video", watch)}), Lane::turn({call("e00", "watch_video", watch)})},
                        0),
             engines.env(speech_port));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  install_speech_model(n);
  const fs::path clip = spoken_clip(n, "The ferry leaves the harbour at nine in the morning.");
  const double track = audio_seconds(clip);
  const auto results = watch_results_of_run(n, "speech-lane");
  ASSERT_GE(results.size(), 2u) << n.node->output();
  const auto heard_log = engines.lines("heard.log");
  ASSERT_EQ(heard_log.size(), 2u) << n.node->output();
  const std::string seconds = heard_seconds(heard_log[0], "lane", track);
  ASSERT_FALSE(seconds.empty()) << heard_log[0] << " for a track of " << track << " s";
  EXPECT_EQ(heard_log[1], heard_log[0]);
  for (size_t i : {0u, 1u}) {
    EXPECT_NE(results[i].find("I could not SEE \\\"ferry-note\\\""), std::string::npos) << results[i];
    EXPECT_NE(results[i].find("What is said/sung in it (from the video's own captions):\\nThe speech lane heard " +
                              seconds + " seconds: gulls circle over the quay"),
              std::string::npos)
        << results[i] << "\n" << n.node->output();
  }
  const std::string output = n.node->output();
  EXPECT_EQ(count_of(output, fmt::format("[SpeechLane] starting on port {} with qwen3-asr-0.6b-q8_0.gguf", speech_port)),
            1u)
      << output;
  const std::string heard = "The speech lane heard " + seconds + " seconds: gulls circle over the quay";
  EXPECT_EQ(count_of(output, fmt::format("[SpeechLane] heard {} characters in ", heard.size())), 2u) << output;
  const auto starts = engines.lines("starts.log");
  ASSERT_EQ(starts.size(), 1u) << output;
  for (const std::string& part :
       {"-m " + (n.data / "models" / "qwen3-asr-0.6b-q8_0.gguf").string(), fmt::format("--port {}", speech_port),
        "--mmproj " + (n.data / "models" / "mmproj-qwen3-asr-0.6b-f16.gguf").string(), std::string("--api-key-file ")})
    EXPECT_NE(starts[0].find(part), std::string::npos) << starts[0];
}

// With the speech lane down and a render holding the media slot the lane is not started (the
// render keeps the GPU): whisper.cpp hears the clip instead, on the model in the models folder.
TEST(OperatorMediaTools, WhileARenderHoldsTheSlotWhisperCppHearsTheClip) {
  SpeechEngines engines;
  TempDir media;
  auto env = engines.env(free_port());
  env.merge(hanging_render_env(media));
  CodeNode n(media_lane({Lane::turn({call("e0", "watch_video", {{"source", "/media/outputs/ferry-note.mp4"}})})}, 0),
             env);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  install_speech_model(n);
  std::ofstream(n.data / "models" / "ggml-tiny.en.bin") << "ggml";
  const fs::path clip = spoken_clip(n, "The fishing boats come back at noon.");
  const double track = audio_seconds(clip);
  auto render = hold_a_render(n, media);
  const auto results = watch_results_of_run(n, "speech-whisper");
  ASSERT_GE(results.size(), 1u) << n.node->output();
  const auto heard_log = engines.lines("heard.log");
  ASSERT_EQ(heard_log.size(), 1u) << n.node->output();
  const std::string seconds = heard_seconds(heard_log[0], "whisper-cli", track);
  ASSERT_FALSE(seconds.empty()) << heard_log[0] << " for a track of " << track << " s";
  EXPECT_NE(results[0].find("whisper.cpp heard " + seconds + " seconds: gulls circle over the quay"),
            std::string::npos)
      << results[0] << "\n" << n.node->output();
  const auto starts = engines.lines("starts.log");
  ASSERT_EQ(starts.size(), 1u) << "only whisper-cli ran, no speech lane engine:\n" << n.node->output();
  // "-m <model> -f <job folder>/audio.wav -otxt -of <job folder>/transcript -t <threads>": the threads
  // are the cores the node may use (those of this test, whose affinity it inherits), up to four.
  std::vector<std::string> argv;
  for (std::istringstream words(starts[0]); words >> argv.emplace_back();) {
  }
  argv.pop_back();
  ASSERT_EQ(argv.size(), 9u) << starts[0];
  const fs::path audio = argv[3];
  EXPECT_EQ(argv, (std::vector<std::string>{"-m", (n.data / "models" / "ggml-tiny.en.bin").string(), "-f",
                                            audio.string(), "-otxt", "-of", (audio.parent_path() / "transcript").string(),
                                            "-t", std::to_string(usable_cores_up_to(4))}));
  EXPECT_EQ(audio.filename(), "audio.wav");
  EXPECT_EQ(count_of(n.node->output(), "[SpeechLane] starting"), 0u);
  render.wait();
}

// A server of another program on the speech lane's port is never sent the audio, even though it
// answers every request: the lane is only ever our own keyed engine, so whisper.cpp hears it.
TEST(OperatorMediaTools, AnotherProgramOnTheSpeechPortIsNeverSentTheClip) {
  SpeechEngines engines;
  const uint16_t speech_port = free_port();
  const fs::path asked = engines.dir.path() / "foreign.log";
  NodeProcess foreign({}, engines.dir.path(),
                      {"/usr/bin/python3", "-c",
                       "import http.server, sys\n"
                       "class H(http.server.BaseHTTPRequestHandler):\n"
                       "    protocol_version = 'HTTP/1.1'\n"
                       "    def log_message(self, *a): pass\n"
                       "    def answer(self):\n"
                       "        open(sys.argv[2], 'a').write(self.command + ' ' + self.path + '\\n')\n"
                       "        self.send_response(200); self.send_header('Content-Length', '22'); self.end_headers()\n"
                       "        self.wfile.write(b'{\"text\": \"not heard\"}\\n')\n"
                       "    do_GET = do_POST = answer\n"
                       "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n",
                       std::to_string(speech_port), asked.string()});
  ASSERT_TRUE(wait_until([&] { return http_get(speech_port, "/health").has_value(); }, 10s)) << foreign.output();
  CodeNode n(media_lane({Lane::turn({call("e0", "watch_video", {{"source", "/media/outputs/ferry-note.mp4"}})})}, 0),
             engines.env(speech_port));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  install_speech_model(n);
  std::ofstream(n.data / "models" / "ggml-tiny.en.bin") << "ggml";
  spoken_clip(n, "The fishing boats come back at noon.");
  const auto results = watch_results_of_run(n, "speech-foreign");
  ASSERT_GE(results.size(), 1u) << n.node->output();
  EXPECT_NE(results[0].find("whisper.cpp heard "), std::string::npos) << results[0] << "\n" << n.node->output();
  EXPECT_EQ(read_file_bytes(asked), "GET /health\n") << "only the test's own look";
  EXPECT_NE(n.node->output().find(fmt::format("[SpeechLane] could not start the engine: lane port {} is busy",
                                              speech_port)),
            std::string::npos)
      << n.node->output();
}

// A lane that refuses the transcription gives nothing, and the clip goes on to whisper.cpp.
TEST(OperatorMediaTools, ASpeechLaneThatRefusesLeavesTheClipToWhisperCpp) {
  SpeechEngines engines;
  std::ofstream(engines.bin / "refuse") << "busy";
  CodeNode n(media_lane({Lane::turn({call("e0", "watch_video", {{"source", "/media/outputs/ferry-note.mp4"}})})}, 0),
             engines.env(free_port()));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  install_speech_model(n);
  std::ofstream(n.data / "models" / "ggml-tiny.en.bin") << "ggml";
  spoken_clip(n, "The fishing boats come back at noon.");
  const auto results = watch_results_of_run(n, "speech-refused");
  ASSERT_GE(results.size(), 1u) << n.node->output();
  EXPECT_NE(results[0].find("whisper.cpp heard "), std::string::npos) << results[0] << "\n" << n.node->output();
  EXPECT_EQ(count_of(n.node->output(), "[SpeechLane] transcription refused with HTTP 503"), 1u) << n.node->output();
  const auto heard = engines.lines("heard.log");
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_TRUE(heard[0].starts_with("lane ") && heard[1].starts_with("whisper-cli ")) << heard[0] << " / " << heard[1];
}

// The speech stand-in's engine (which, started as the vision lane, looks at frames too), a
// vision model and its projector beside the speech model, and the vision lane's port.
struct SeeingEngines {
  SpeechEngines engines;
  uint16_t vision_port = free_port();
  SeeingEngines() {
    std::ofstream(engines.bin / "sees.txt") << "a hand opens a printer tray and pulls a jammed sheet out";
  }
  std::map<std::string, std::string> env() const {
    auto e = engines.env(free_port());
    e["SIVO_VISION_LLAMA_PORT"] = std::to_string(vision_port);
    return e;
  }
  static void install_models(const CodeNode& n) {
    install_speech_model(n);
    std::ofstream(n.data / "models" / "qwen2-vl-2b-instruct-q4_k_m.gguf") << "GGUF";
    std::ofstream(n.data / "models" / "mmproj-qwen2-vl-2b-instruct-f16.gguf") << "GGUF";
  }
};

// With eyes: the node starts its vision lane on its port setting and shows it the clip's sampled
// frames as JPEGs, so watch_video says "I watched" with what was seen and heard; and
// learn_skill_from_video has the operator's model distil what was seen and heard into a skill the
// tool keeps as a candidate (the model's prose before the front matter dropped), which waits,
// unread by the skill tools, until the owner promotes it. A video that teaches no procedure is
// declined and leaves nothing.
TEST(OperatorMediaTools, AClipSeenAndHeardBecomesASkillCandidateTheOwnerPromotes) {
  SeeingEngines eyes;
  auto lane = media_lane(
      {Lane::turn(
          {call("e0", "watch_video", {{"source", "/media/outputs/ferry-note.mp4"}}),
           call("e1", "learn_skill_from_video", {{"url", "/media/outputs/ferry-note.mp4"}, {"moments", 3}}),
           call("e2", "learn_skill_from_video", {{"source", "/media/outputs/harbour-vlog.mp4"}})})},
      1);
  lane->add_task_phase("VIDEO TITLE: harbour-vlog\n", {Lane::turn({}, "NOT_A_PROCEDURE")});
  const std::string marker = "You are turning a how-to video into a REUSABLE SKILL";
  lane->add_task_phase(marker,
                       {Lane::turn({},
                                   "Here is the skill you asked for.\n---\nname: --Fix_The Printer!!\n"
                                   "description: clears a paper jam from the tray\nexamples:\n  - my "
                                   "printer is jammed\nsource: \n---\n\n# Fix the printer\n\n## Steps\n1. "
                                   "Open the tray.\n2. Pull the sheet out slowly.\n")});
  CodeNode n(std::move(lane), eyes.env());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  SeeingEngines::install_models(n);
  const fs::path clip = spoken_clip(n, "Open the tray and pull the paper out slowly.");
  ASSERT_TRUE(fs::is_regular_file(clip));
  fs::copy_file(clip, clip.parent_path() / "harbour-vlog.mp4");
  const auto started = n.start("learn-seen", kTask, make_repo(n.work.path()));
  ASSERT_EQ(started.first, 200) << started.second;
  n.wait_end("learn-seen");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string seen = "a hand opens a printer tray and pulls a jammed sheet out";

  // The report names as many frames as the vision engine was shown.
  const auto watched = results_of(events, "watch_video");
  ASSERT_GE(watched.size(), 1u) << n.node->output();
  EXPECT_NE(watched[0].find("I watched \\\"ferry-note\\\""), std::string::npos) << watched[0];
  const size_t at = watched[0].find("What I saw (");
  ASSERT_NE(at, std::string::npos) << watched[0];
  const int frames = std::atoi(watched[0].c_str() + at + 12);
  EXPECT_GT(frames, 0);
  EXPECT_NE(
      watched[0].find(fmt::format("What I saw ({} frames sampled across the video): Across {} frames: {}",
                                  frames, frames, seen)),
      std::string::npos)
      << watched[0];
  EXPECT_NE(watched[0].find("gulls circle over the quay"), std::string::npos) << watched[0];
  // Every look was of frames the engine decoded as JPEGs, the three asked for among them.
  const auto looks = eyes.engines.lines("seen.log");
  ASSERT_GE(looks.size(), 3u) << n.node->output();
  for (const std::string& look : looks)
    EXPECT_TRUE(look.starts_with("vision ") && look.ends_with(" jpeg frames")) << look;
  EXPECT_NE(std::find(looks.begin(), looks.end(), "vision 3 jpeg frames"), looks.end());
  bool vision_started = false;
  for (const std::string& line : eyes.engines.lines("starts.log"))
    vision_started =
        vision_started || (line.find(fmt::format("--port {} ", eyes.vision_port)) != std::string::npos &&
                           line.find("-c 4096") != std::string::npos);
  EXPECT_TRUE(vision_started) << n.node->output();

  // The first answer of each call (the stand-in repeats its turn once the run trims its conversation).
  std::string learned_text, declined_text;
  for (const std::string& r : results_of(events, "learn_skill_from_video")) {
    std::string& slot = r.find("does not teach") != std::string::npos ? declined_text : learned_text;
    if (slot.empty()) slot = r;
  }
  EXPECT_NE(
      learned_text.find("Distilled a skill candidate '--Fix_The Printer!!' from the video and kept it at "),
      std::string::npos)
      << learned_text;
  EXPECT_NE(learned_text.find("/api/skills/candidates/fix_the_printer/promote"), std::string::npos)
      << learned_text;
  EXPECT_NE(learned_text.find("What it does: clears a paper jam from the tray"), std::string::npos)
      << learned_text;
  EXPECT_NE(declined_text.find("Did not create a skill from that video: distill: This video does not teach a "
                               "reproducible procedure, so no skill was created."),
            std::string::npos)
      << declined_text;

  // The distillation was asked of the operator's model with what was seen and heard.
  std::string prompt;
  for (const json& body : n.lane->completions()) {
    const std::string text = body["messages"][0].value("content", "");
    if (text.find(marker) != std::string::npos &&
        text.find("VIDEO TITLE: ferry-note\n") != std::string::npos) {
      prompt = text;
      EXPECT_EQ(body["max_tokens"], 1600);
    }
  }
  EXPECT_NE(prompt.find("VIDEO TITLE: ferry-note\nSOURCE: \n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("WHAT WAS SEEN (vision model, frames sampled in order):\nAcross 3 frames: " + seen),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("NARRATION / ON-SCREEN TRANSCRIPT:\nThe speech lane heard "), std::string::npos)
      << prompt;

  const fs::path learned = n.work.path() / "learned-skills";
  const fs::path candidate = learned / ".candidates" / "fix_the_printer" / "SKILL.md";
  ASSERT_TRUE(fs::is_regular_file(candidate));
  EXPECT_FALSE(fs::exists(learned / ".candidates" / "harbour_vlog"));
  const std::string kept = read_file_bytes(candidate);
  EXPECT_TRUE(kept.starts_with("---\nname: --Fix_The Printer!!\ndescription: clears a paper jam")) << kept;
  EXPECT_NE(kept.find("1. Open the tray."), std::string::npos) << kept;
  EXPECT_FALSE(fs::exists(learned / "fix_the_printer"));
  const OperatorNode api{n.port};
  EXPECT_EQ(api.call("GET", "/api/skills/candidates", n.owner).second,
            json({{"candidates", json::array({"fix_the_printer"})}}));
  EXPECT_EQ(api.call("POST", "/api/skills/candidates/fix_the_printer/promote", n.guest).first, 403);
  const json promoted = api.call("POST", "/api/skills/candidates/fix_the_printer/promote", n.owner).second;
  EXPECT_EQ(promoted["ok"], true) << promoted;
  EXPECT_EQ(read_file_bytes(learned / "fix_the_printer" / "SKILL.md"), kept);
}

}  // namespace
}  // namespace sivo::e2e
