// The operator's media tools through the built binary. It watches a video: the scripted model calls
// watch_video on a clip in the node's media outputs; the node samples its frames with ffmpeg and
// reads its speech (spoken by espeak-ng here) with the installed whisper.cpp road, and the result
// the model gets back says the picture could not be seen (no vision model here) and what was said.
// It looks at pictures with describe_image: a file past 16 MiB is refused unread, and while a render
// holds the media slot (a video job on the stand-in runtime that never finishes) the answer says
// the vision model is busy rather than missing.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "code_task_node.h"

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

// A skill from a video: with no vision model the clip is never seen, so no skill is distilled from
// its narration alone and nothing waits for the owner; a call without a source is told what it
// needs. The owner (and only the owner) sees the candidates waiting and promotes one into the
// learned skills, where skill_view reads it.
TEST(OperatorMediaTools, ASkillIsNeverLearnedFromAClipNobodySawAndCandidatesWaitForTheOwner) {
  // After the first read: the run's opening step explores with read-only tools only.
  CodeNode n(media_lane(
      {Lane::turn({call("e0", "learn_skill_from_video", {{"source", "/media/outputs/ferry-note.mp4"}})}),
       Lane::turn({call("e00", "learn_skill_from_video", {{"source", "  "}})})},
      1));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  ASSERT_TRUE(fs::is_regular_file(spoken_clip(n, "Open the tray and pull the paper out slowly.")));
  const fs::path repo = make_repo(n.work.path());
  const auto started = n.start("learn1", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  n.wait_end("learn1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::vector<std::string> results = results_of(events, "learn_skill_from_video");
  ASSERT_GE(results.size(), 2u) << n.node->output();
  // (The stand-in may repeat its turns once the run shortens its conversation.)
  EXPECT_NE(
      results[0].find(
          "Did not create a skill from that video: watch_frames(vision): the vision lane is unavailable"),
      std::string::npos)
      << results[0];
  EXPECT_NE(
      results[1].find("learn_skill_from_video needs a `source`: an internet video URL or a path to a video "
                      "file on this device."),
      std::string::npos)
      << results[1];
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

TEST(OperatorMediaTools, DescribeImageRefusesAnOversizePictureAndWaitsOutARender) {
  TempDir media;
  fs::create_directories(media.path() / "bin");
  fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/sd_server_standin.py",
                media.path() / "bin" / "sd-server");
  fs::permissions(media.path() / "bin" / "sd-server", fs::perms::owner_all);
  std::ofstream(media.path() / "bin" / "sd-server.video_mode") << "hang";

  // After the first read: the run's opening step explores with read-only tools only.
  auto lane = media_lane({Lane::turn({call("e0", "describe_image", {{"path", "big.png"}})}),
                          Lane::turn({call("e00", "describe_image", {{"path", "shot.png"}})})},
                         1);
  CodeNode n(std::move(lane), {{"SIVO_SD_SERVER_BIN", (media.path() / "bin" / "sd-server").string()},
                               {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(free_port())},
                               {"SIVO_MEDIA_RENDER_LOCK", (media.path() / "render.lock").string()},
                               {"SIVO_NATIVE_VIDEO_MIN_TIMEOUT_SECS", "1"},
                               {"SIVO_NATIVE_VIDEO_POLL_MS", "50"}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  fs::create_directories(n.data / "models");
  for (const char* model :
       {"Wan2.2-TI2V-5B-Q8_0.gguf", "umt5-xxl-encoder-F16.gguf", "wan2.2_vae.safetensors"})
    std::ofstream(n.data / "models" / model) << "weights";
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
  const std::string key = read_local_key(n.data);
  auto render = std::async(std::launch::async, [&] {
    return post_json_with_local_key(n.port, key, "/api/generate/video",
                                    json{{"prompt", "held"}, {"timeout_seconds", 40}}.dump(), 90s);
  });
  ASSERT_TRUE(wait_until([&] { return fs::exists(media.path() / "bin" / "sd-server.requests.jsonl"); }, 30s))
      << n.node->output();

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
  render.wait();
}

}  // namespace
}  // namespace sivo::e2e
