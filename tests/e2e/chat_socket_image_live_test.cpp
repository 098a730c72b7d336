// A picture asked for in chat through the built node: the socket turn routed as an image request
// takes the subject the words name, has the chat lane (the tiny model, held by a grammar to one
// answer) enrich it, draws it on the stand-in media runtime, which the node launches, and its one
// "done" carries the checked PNG; without an image model the turn says what is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What the chat lane answers to every request, the prompt rewrite among them.
constexpr std::string_view kRicher =
    "A red fox stands alert in fresh snow at first light, soft overcast sky, 35mm photograph";

class ChatSocketImage : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    engine_extra_args_ = {"--grammar", "root ::= \"" + std::string(kRicher) + "\""};
    media_ = std::make_unique<TempDir>();
    fs::create_directories(media_->path() / "bin");
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/sd_server_standin.py", runtime());
    ::chmod(runtime().c_str(), 0700);
    node_extra_env_ = {{"SIVO_SD_SERVER_BIN", runtime().string()},
                       {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(free_port())},
                       {"SIVO_MEDIA_RENDER_LOCK", (media_->path() / "render.lock").string()}};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
    node_extra_env_.clear();
    media_.reset();
  }
  static fs::path runtime() { return media_->path() / "bin" / "sd-server"; }
  static std::vector<json> rendered() {
    std::vector<json> out;
    std::ifstream in(runtime().string() + ".requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // One image turn in a new conversation: the events up to its "done".
  std::vector<json> ask(const std::string& text, const std::string& id, int64_t& cid) {
    cid = new_conversation("image");
    EXPECT_GT(cid, 0);
    auto chat = open_chat(owner_token_);
    EXPECT_TRUE(chat);
    if (!chat) return {};
    json frame = chat_frame(text, cid, id);
    frame["semantic_intent"] = {{"intent", "media_generate_image"}, {"confidence", 0.95}};
    EXPECT_TRUE(chat->send_json(frame));
    const auto done = chat->read_until_type("done", 240s);
    EXPECT_TRUE(done.found) << node_->output();
    return done.events;
  }
  static inline std::unique_ptr<TempDir> media_;
};

TEST_F(ChatSocketImage, TheWordsSubjectIsDrawnAndArrivesInTheDoneEvent) {
  // No image model yet: the turn says what is missing and renders nothing.
  int64_t cid = 0;
  std::vector<json> events = ask("make me an image of: a red fox.", "image-0", cid);
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events.back().contains("image_url")) << events.back().dump(2);
  EXPECT_NE(events.back().value("content", "").find("does not have a supported image model"), std::string::npos)
      << events.back().dump(2);
  EXPECT_TRUE(rendered().empty());

  // Model folders are read per request.
  const fs::path model = work_->path() / "data" / "models" / "sd-turbo-q8.gguf";
  std::ofstream(model) << "media weights";
  fs::resize_file(model, 4096);
  events = ask("make me an image of: a red fox.", "image-1", cid);
  ASSERT_FALSE(events.empty());
  const std::string tokens = joined_tokens(events);
  const size_t starting = tokens.find("Starting the local image runtime...\n");
  const size_t generating = tokens.find("Generating image...\n");
  const size_t expanded = tokens.find("Prompt expanded for detail: " + std::string(kRicher) + "\n\n");
  EXPECT_NE(starting, std::string::npos) << tokens;
  ASSERT_NE(generating, std::string::npos) << tokens;
  ASSERT_NE(expanded, std::string::npos) << tokens;
  EXPECT_LT(starting, generating);
  EXPECT_LT(generating, expanded);
  const json& last = events.back();
  const std::string url = last.value("image_url", "");
  ASSERT_TRUE(url.starts_with("/media/outputs/sivo_chat_img") && url.ends_with(".png"))
      << last.dump(2) << node_->output();
  EXPECT_EQ(last["engine"], "native_sd_server");
  EXPECT_EQ(last["content"], "Done \u2014 here's your image.\n\n![Generated image](" + url +
                                 ")\n\nPrompt: make me an image of: a red fox.");
  // The runtime was asked for the enriched subject; the reply quotes the words as they were said.
  const std::vector<json> requests = rendered();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"]["prompt"], kRicher);
  const fs::path picture = work_->path() / "share" / "sivora" / "outputs" / url.substr(url.rfind('/') + 1);
  EXPECT_TRUE(read_file_bytes(picture).starts_with("\x89PNG\r\n\x1a\n")) << picture;
  auto served = http_get(port_, url, 10s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  const json saved = messages_of(cid, 2);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_NE(saved[1].dump().find(url), std::string::npos) << saved.dump(2);
}

// Quoted words are lettering: with the text-accurate model installed the turn says it switches and
// the runtime is launched with that model (and its encoder and VAE) for the picture.
TEST_F(ChatSocketImage, LetteringSwitchesToTheTextAccurateModel) {
  const fs::path models = work_->path() / "data" / "models";
  for (const char* file : {"sd-turbo-q8.gguf", "z_image_turbo-Q8_0.gguf", "z_image_qwen3-4b.gguf",
                           "z_image_vae.safetensors"}) {
    std::ofstream(models / file) << "media weights";
    fs::resize_file(models / file, 4096);
  }
  int64_t cid = 0;
  const std::vector<json> events = ask("make me an image of a shop sign that says \"OPEN\"", "image-2", cid);
  ASSERT_FALSE(events.empty());
  const std::string tokens = joined_tokens(events);
  const size_t switching =
      tokens.find("Switching to the text-accurate image model so the lettering comes out right...\n");
  ASSERT_NE(switching, std::string::npos) << tokens;
  EXPECT_LT(switching, tokens.find("Generating image...\n"));
  EXPECT_TRUE(events.back().value("image_url", "").ends_with(".png")) << events.back().dump(2) << node_->output();
  std::vector<std::vector<std::string>> launches;
  std::ifstream in(runtime().string() + ".argv.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) launches.push_back(json::parse(line).get<std::vector<std::string>>());
  ASSERT_FALSE(launches.empty());
  const std::vector<std::string>& last = launches.back();
  const auto model = std::find(last.begin(), last.end(), "--diffusion-model");
  ASSERT_NE(model, last.end());
  EXPECT_EQ(fs::path(*(model + 1)).filename(), "z_image_turbo-Q8_0.gguf");
  EXPECT_EQ(rendered().back()["body"]["prompt"], kRicher);
}

}  // namespace
}  // namespace sivo::e2e
