// A picture asked for in chat through the built node: the socket turn routed as an image request
// takes the subject the words name, has the chat lane (the tiny model, held by a grammar to one
// answer) enrich it, draws it on the stand-in media runtime, which the node launches, and its one
// "done" carries the checked PNG; without an image model the turn says what is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "chat_socket_node.h"
#include "hub_standin.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What the chat lane answers to every request, the prompt rewrite among them.
constexpr std::string_view kRicher =
    "A red fox stands alert in fresh snow at first light, soft overcast sky, 35mm photograph";
// What the runtime draws from it: the photographic-realism clause its "photograph" calls for.
const std::string kDrawn =
    std::string(kRicher) +
    ". photographic realism, believable materials, natural atmosphere, lifelike detail, no "
    "toy-like finish";
// The review line when no vision lane can look at the picture (the tiny lane has no projector).
constexpr std::string_view kNotLookedAt =
    "image check: this image was not looked at against the request on this run";

class ChatSocketImage : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    engine_extra_args_ = {"--grammar", "root ::= \"" + std::string(kRicher) + "\""};
    media_ = std::make_unique<TempDir>();
    fs::create_directories(media_->path() / "bin");
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/sd_server_standin.py", runtime());
    ::chmod(runtime().c_str(), 0700);
    // The hub keeps the two small image packs a machine without a GPU can be offered, under the
    // account the node is told holds them.
    hub_ = std::make_unique<testing::HubStandin>();
    hub_->add_file("test-packs/sdxs-512", "sdxs.safetensors", std::string(4096, 's'));
    hub_->add_file("test-packs/SDXL-Lightning-GGUF", "sdxl_lightning_4step.q4_0.gguf",
                   std::string(4096, 'l'));
    node_extra_env_ = {{"SIVO_HUB_ORIGIN", hub_->origin()},
                       {"SIVO_IMAGE_PACK_OWNER", "test-packs"},
                       {"SIVO_SD_SERVER_BIN", runtime().string()},
                       {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(free_port())},
                       {"SIVO_MEDIA_RENDER_LOCK", (media_->path() / "render.lock").string()}};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
    node_extra_env_.clear();
    media_.reset();
    hub_.reset();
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
  // The events of this socket's own turn up to its "done". Another socket's turn in the same
  // conversation is mirrored here (its events marked "_mirror"), and under load the mirror of the
  // turn before can arrive while this one runs: those are left out.
  static http::testing::EventsUntil own_turn_until_done(WebSocketTestClient& chat,
                                                        std::chrono::milliseconds limit) {
    http::testing::EventsUntil own;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!own.found) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      http::testing::EventsUntil read = chat.read_until_type("done", left);
      for (auto& event : read.events)
        if (!event.value("_mirror", false)) own.events.push_back(std::move(event));
      if (!read.found) break;
      own.found = !own.events.empty() && own.events.back().value("type", "") == "done";
    }
    return own;
  }
  static inline std::unique_ptr<TempDir> media_;
  static inline std::unique_ptr<testing::HubStandin> hub_;
};

TEST_F(ChatSocketImage, TheWordsSubjectIsDrawnAndArrivesInTheDoneEvent) {
  // No image model yet: the turn offers what would run here (or says none would) and renders
  // nothing.
  int64_t cid = 0;
  std::vector<json> events = ask("make me an image of: a red fox.", "image-0", cid);
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events.back().contains("image_url")) << events.back().dump(2);
  const json& offer = events.back()["image_model_offer"];
  const std::string offered = events.back().value("content", "");
  if (offer.is_null()) {
    EXPECT_EQ(offered.find("sivo-widget"), std::string::npos) << offered;
  } else {
    ASSERT_EQ(offer["kind"], "image_model_offer") << events.back().dump(2);
    ASSERT_GE(offer["options"].size(), 1u);
    EXPECT_LE(offer["options"].size(), 5u);
    EXPECT_EQ(offer["options"][0]["default"], true);
    EXPECT_EQ(offer["options"][0]["reply"], "Download " + offer["options"][0]["name"].get<std::string>() +
                                                ", then make me an image of: a red fox.");
    EXPECT_NE(offered.find("\n\n```sivo-widget\n"), std::string::npos) << offered;
  }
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
                                 ")\n\nPrompt: make me an image of: a red fox.\n\n" +
                                 std::string(kNotLookedAt));
  // The runtime was asked for the enriched subject; the reply quotes the words as they were said.
  const std::vector<json> requests = rendered();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"]["prompt"], kDrawn);
  const fs::path picture = work_->path() / "share" / "sivora" / "outputs" / url.substr(url.rfind('/') + 1);
  EXPECT_TRUE(read_file_bytes(picture).starts_with("\x89PNG\r\n\x1a\n")) << picture;
  auto served = http_get(port_, url, 10s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  const json saved = messages_of(cid, 2);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_NE(saved[1].dump().find(url), std::string::npos) << saved.dump(2);
}

// The subject's words shape the prompt the runtime draws: an adult outdoors becomes a wide
// documentary photograph with the park and photographic additions (too long to be rewritten).
TEST_F(ChatSocketImage, SubjectRulesShapeThePromptTheRuntimeDraws) {
  int64_t cid = 0;
  const std::vector<json> events = ask("make me an image of a woman in the park", "image-rules", cid);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().value("image_url", "").ends_with(".png")) << events.back().dump(2);
  EXPECT_EQ(joined_tokens(events).find("Prompt expanded for detail"), std::string::npos);
  const std::string drawn = rendered().back()["body"]["prompt"];
  EXPECT_TRUE(
      drawn.starts_with("A realistic wide environmental documentary photograph of one adult woman walking"))
      << drawn;
  EXPECT_NE(drawn.find(". outdoor cloudy open-shade park setting"), std::string::npos) << drawn;
  // Then the clauses the subject calls for: the action frozen, the walker framed whole, realism.
  EXPECT_NE(drawn.find("sharp subject, realistic lens perspective. freeze the key action clearly"),
            std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("standing or walking naturally on a tree-lined path"), std::string::npos) << drawn;
  EXPECT_TRUE(drawn.ends_with("lifelike detail, no toy-like finish")) << drawn;
  // The reply quotes the words as they were said.
  EXPECT_NE(events.back().value("content", "").find("Prompt: make me an image of a woman in the park"),
            std::string::npos);
}

// Quoted words are lettering: with the text-accurate model installed the turn says it switches and
// the runtime is launched with that model (and its encoder and VAE) for the picture.
TEST_F(ChatSocketImage, LetteringSwitchesToTheTextAccurateModel) {
  const fs::path models = work_->path() / "data" / "models";
  for (const char* file :
       {"sd-turbo-q8.gguf", "z_image_turbo-Q8_0.gguf", "z_image_qwen3-4b.gguf", "z_image_vae.safetensors"}) {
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
  EXPECT_TRUE(events.back().value("image_url", "").ends_with(".png"))
      << events.back().dump(2) << node_->output();
  std::vector<std::vector<std::string>> launches;
  std::ifstream in(runtime().string() + ".argv.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) launches.push_back(json::parse(line).get<std::vector<std::string>>());
  ASSERT_FALSE(launches.empty());
  const std::vector<std::string>& last = launches.back();
  const auto model = std::find(last.begin(), last.end(), "--diffusion-model");
  ASSERT_NE(model, last.end());
  EXPECT_EQ(fs::path(*(model + 1)).filename(), "z_image_turbo-Q8_0.gguf");
  EXPECT_EQ(rendered().back()["body"]["prompt"], kDrawn);
  // Lettering was asked for and no vision lane could read it: the reply says so.
  EXPECT_TRUE(events.back()
                  .value("content", "")
                  .ends_with("\n\nimage check: the lettering could not be checked on this run"))
      << events.back().dump(2);
  // The runtime now says it serves the lettering model: the next lettering turn switches nothing.
  const std::vector<json> again = ask("make me an image of a door sign that says \"CLOSED\"", "image-3", cid);
  ASSERT_FALSE(again.empty());
  const std::string second = joined_tokens(again);
  EXPECT_NE(second.find("Generating image...\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("Switching to the text-accurate image model"), std::string::npos) << second;
  // A runtime whose answer names no model is not taken to serve the lettering model.
  std::ofstream(runtime().string() + ".mode") << "badoptions";
  const std::string third =
      joined_tokens(ask("make me an image of a sign that says \"SALE\"", "image-4", cid));
  fs::remove(runtime().string() + ".mode");
  EXPECT_NE(third.find("Switching to the text-accurate image model"), std::string::npos) << third;
}

// With no image model, a pick of an offered model ("Download <name>, then <picture>") installs it
// from the hub, tells each step, and draws the picture in that same turn; the decline downloads
// nothing.
TEST_F(ChatSocketImage, APickedModelIsInstalledAndDrawsInTheSameTurn) {
  const fs::path models = work_->path() / "data" / "models";
  for (const auto& entry : fs::directory_iterator(models))
    if (entry.path().filename() != "tiny-llama.gguf") fs::remove(entry.path());
  int64_t cid = 0;
  std::vector<json> events = ask("draw a cat", "image-offer", cid);
  ASSERT_FALSE(events.empty());
  const json offer = events.back()["image_model_offer"];
  if (offer.is_null()) {
    // A machine too small for every fetchable model has nothing to pick: nothing offered, and
    // nothing here to install and draw with.
    EXPECT_EQ(events.back().value("content", "").find("sivo-widget"), std::string::npos);
    GTEST_SKIP() << "no image model fits this machine's memory, so none is offered to pick";
  }
  const std::string name = offer["options"][0]["name"];

  const size_t hub_asked = hub_->hub_requests().size() + hub_->cdn_requests().size();
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("NOT NOW, SKIP THE IMAGE MODEL DOWNLOAD.", cid, "offer-no")));
  auto declined = own_turn_until_done(*chat, 60s);
  ASSERT_TRUE(declined.found);
  EXPECT_EQ(declined.events.back()["content"],
            "Nothing downloaded. Ask me for a picture again whenever you want the list back.");
  EXPECT_EQ(hub_->hub_requests().size() + hub_->cdn_requests().size(), hub_asked);

  const size_t before = rendered().size();
  ASSERT_TRUE(chat->send_json(chat_frame("download " + name + ", then a cat on a sofa!", cid, "offer-yes")));
  auto drawn = own_turn_until_done(*chat, 240s);
  ASSERT_TRUE(drawn.found) << node_->output();
  const std::string tokens = joined_tokens(drawn.events);
  const size_t told = tokens.find(name);
  const size_t generating = tokens.find("Generating image...\n");
  ASSERT_NE(told, std::string::npos) << tokens << json(drawn.events).dump() << node_->output();
  ASSERT_NE(generating, std::string::npos) << tokens << node_->output();
  EXPECT_LT(told, generating);
  EXPECT_EQ(tokens.find("Ask me for a picture"), std::string::npos);  // drawn, not promised
  const json& last = drawn.events.back();
  const std::string url = last.value("image_url", "");
  ASSERT_TRUE(url.ends_with(".png")) << last.dump(2);
  EXPECT_NE(last.value("content", "").find("Prompt: a cat on a sofa"), std::string::npos) << last.dump(2);
  EXPECT_EQ(rendered().size(), before + 1);
  bool fetched = false;
  for (const auto& entry : fs::directory_iterator(models))
    fetched = fetched || entry.path().filename() == "sdxs.safetensors" ||
              entry.path().filename() == "sdxl_lightning_4step.q4_0.gguf";
  EXPECT_TRUE(fetched);
}

// A runtime that exits as it starts gives no picture: the turn answers with the runtime's facts, not
// with an engine error. The tiny chat model's one answer names a figure ("35mm") the facts do not
// hold, so its wording is refused and the facts are shown as their table.
TEST_F(ChatSocketImage, ARuntimeThatNeverComesUpIsExplainedFromItsFacts) {
  const fs::path models = work_->path() / "data" / "models";
  fs::create_directories(models);
  std::ofstream(models / "sd-turbo-q8.gguf") << "media weights";
  fs::resize_file(models / "sd-turbo-q8.gguf", 4096);
  const fs::path saved = media_->path() / "sd-server.real";
  fs::copy_file(runtime(), saved, fs::copy_options::overwrite_existing);
  { std::ofstream(runtime(), std::ios::trunc) << "#!/bin/sh\necho 'unknown argument' >&2\nexit 1\n"; }
  // The runtime an earlier picture left running ends, so the next picture has to launch one.
  const std::string script = runtime().string();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    if (read_file_bytes(it->path() / "cmdline").find(script + '\0') != std::string::npos)
      ::kill(static_cast<pid_t>(std::stoi(pid)), SIGKILL);
  }
  int64_t cid = 0;
  const size_t drawn_before = rendered().size();
  const std::vector<json> events = ask("make me an image of a lighthouse", "image-down", cid);
  fs::copy_file(saved, runtime(), fs::copy_options::overwrite_existing);
  ::chmod(runtime().c_str(), 0700);
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events.back().contains("image_url")) << events.back().dump(2);
  const std::string answer = events.back().value("content", "");
  EXPECT_NE(answer, kRicher) << events.back().dump(2);
  EXPECT_TRUE(answer.starts_with("| | |\n| --- | --- |\n")) << answer;
  EXPECT_NE(answer.find("| is it running | no, nothing is listening on the media port |"), std::string::npos)
      << answer;
  EXPECT_EQ(rendered().size(), drawn_before);
}

}  // namespace
}  // namespace sivo::e2e
