// Spoken input through the built node: a recorded clip uploaded as a form is read by the local
// recogniser (the installed whisper.cpp road; the speech is spoken by espeak-ng here) and its words
// come back, with no trace of the clip left in the node's temporary folder; a transcript is
// classified as a chat message. Both ask for the node's credential.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct VoiceNode {
  TempDir work;
  fs::path data = work.path() / "data";
  uint16_t port = free_port();
  std::unique_ptr<NodeProcess> node;
  std::string key;
  VoiceNode() {
    fs::create_directories(data);
    node = std::make_unique<NodeProcess>(
        headless_node_env(data, port, 0, {{"SIVO_LLAMA_SERVER_BIN", (work.path() / "no-engine").string()}}),
        work.path());
    EXPECT_TRUE(node->wait_for_line("Headless node running", 30s)) << node->output();
    key = read_local_key(data);
  }
  std::optional<HttpReply> upload(const std::string& part_name, const std::string& file_name,
                                  const std::string& bytes, bool credential = true) {
    const std::string boundary = "v0ice";
    const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part_name +
                             "\"; filename=\"" + file_name + "\"\r\nContent-Type: audio/wav\r\n\r\n" + bytes +
                             "\r\n--" + boundary + "--\r\n";
    std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    if (credential) headers.emplace_back("x-sivo-local-key", key);
    return http_send(port, "POST", "/tools/audio/transcribe", headers, form, 300s);
  }
  json command(const json& body) {
    auto reply = post_json_with_local_key(port, key, "/api/voice/command", body.dump(), 10s);
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    return reply ? json::parse(reply->body, nullptr, false) : json();
  }
};

TEST(VoiceInput, AnUploadedClipIsReadHereAndLeavesNoTrace) {
  VoiceNode n;
  const fs::path speech = n.work.path() / "speech.wav";
  command_output("espeak-ng -s 130 -w '" + speech.string() +
                 "' 'The ferry leaves the harbour at nine in the morning.'");
  const std::string wav = read_file_bytes(speech);
  ASSERT_GT(wav.size(), 1000u);
  auto heard = n.upload("file", "clip.wav", wav);
  ASSERT_TRUE(heard) << n.node->output();
  ASSERT_EQ(heard->status, 200) << heard->body << n.node->output();
  const json answer = json::parse(heard->body);
  // What was said, give or take the recogniser's spelling of a word.
  const std::string text = answer.value("text", "");
  for (const char* word : {"leaves", "harbo", "morning"}) EXPECT_NE(text.find(word), std::string::npos) << text;
  EXPECT_EQ(answer.value("language", ""), "en") << heard->body;
  for (const auto& e : fs::recursive_directory_iterator(n.data / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("sivo-voice-")) << e.path();

  // A form without a "file" part, and no credential.
  auto missing = n.upload("other", "clip.wav", wav);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(json::parse(missing->body).value("detail", ""), "file upload is required");
  auto refused = n.upload("file", "clip.wav", wav, false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401) << refused->body;
}

TEST(VoiceInput, ATranscriptIsAChatMessage) {
  VoiceNode n;
  struct Case {
    json body;
    json answer;
  };
  const std::vector<Case> cases{
      {{{"transcript", "  hello there  "}}, {{"mode", "chat"}, {"transcript", "hello there"}}},
      {{{"text", "hello"}}, {{"mode", "chat"}, {"transcript", "hello"}}},
      // The present transcript decides, even when it is no text.
      {{{"transcript", 5}, {"text", "hello"}}, {{"error", "transcript required"}}},
      {{{"transcript", "   "}}, {{"error", "transcript required"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(n.command(c.body), c.answer) << c.body.dump();
  auto refused = http_send(n.port, "POST", "/api/voice/command", {{"Content-Type", "application/json"}},
                           R"({"transcript":"hi"})", 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401) << refused->body;
}

}  // namespace
}  // namespace sivo::e2e
