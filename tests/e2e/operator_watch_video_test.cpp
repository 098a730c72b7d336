// The operator watches a video through the built binary: the scripted model calls watch_video on
// a clip in the node's media outputs; the node samples its frames with ffmpeg and
// reads its speech (spoken by espeak-ng here) with the installed whisper.cpp road, and the result
// the model gets back says the picture could not be seen (no vision model here) and what was said.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "code_task_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

TEST(OperatorWatchVideo, TheRunWatchesAClipAndReadsWhatIsSaid) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
  lane->add_phase(
      Lane::kStarterMarker,
      {Lane::turn({}, R"({"understood":"add subtracts; make it add","plan":["read","fix","test"]})")});
  std::vector<json> execute = fix_turns();
  execute.insert(execute.begin(),
                 Lane::turn({call("e0", "watch_video", {{"source", "/media/outputs/ferry-note.mp4"}})}));
  lane->add_phase(kExecuteMarker, std::move(execute));

  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path outputs = n.work.path() / "share" / "sivora" / "outputs";
  fs::create_directories(outputs);
  const fs::path speech = n.work.path() / "speech.wav";
  command_output(
      "espeak-ng -s 130 -w '" + speech.string() +
      "' 'The ferry leaves the harbour at nine in the morning, and the fishing boats come back at noon.'");
  command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=10 -i '" +
                 speech.string() + "' -shortest -c:v libx264 -pix_fmt yuv420p -c:a aac '" +
                 (outputs / "ferry-note.mp4").string() + "'");
  ASSERT_TRUE(fs::is_regular_file(outputs / "ferry-note.mp4"));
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

}  // namespace
}  // namespace sivo::e2e
