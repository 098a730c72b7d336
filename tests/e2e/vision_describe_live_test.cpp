// Pictures described through the built node by the set-up's real vision model: a node whose models
// folder holds SmolVLM-256M-Instruct and its projector starts its vision lane (its own child, the
// projector loaded) on the first POST /api/vision/describe and names the red circle of a picture
// drawn here, sent as base64 text and as a file of the media outputs; the route's refusals (no
// picture, a file outside the media folders, bytes that are no picture, no credential, a body that
// is not JSON) each say what is wrong, and a node without a vision model says so; a fresh node on a
// machine the set-up prepared takes the set-up's vision model at its first start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/engine_cache.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"
#include "red_disc_png.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The lane's start (loading 500 MB) and one reading of a picture, on a busy machine.
constexpr auto kDescribeLimit = 300s;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class VisionDescribeLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = std::make_unique<TempDir>();
    const fs::path data = work_->path() / "data";
    fs::create_directories(data / "models");
    // The pair lies in the node's models folder as a person puts a downloaded model there (a
    // link to the set-up's files: the same disk, no copy).
    for (const fs::path& file :
         {lanes::lane_assets::vision_model_for_tests(), lanes::lane_assets::vision_projector_for_tests()}) {
      std::error_code linked;
      fs::create_hard_link(file, data / "models" / file.filename(), linked);
      if (linked) fs::copy_file(file, data / "models" / file.filename());
    }
    port_ = lanes::test_ports::quiet_free_port();
    vision_port_ = lanes::test_ports::quiet_free_port();
    const unsigned threads = engine_share_threads(4);
    node_ = std::make_unique<NodeProcess>(
        headless_node_env(data, port_, lanes::test_ports::quiet_free_port(),
                          {{"SIVO_VISION_LLAMA_PORT", std::to_string(vision_port_)},
                           {"SIVO_LLAMA_SERVER_BIN", engine_on_threads(work_->path(), threads).string()}}),
        work_->path());
    if (node_->wait_for_line("[Sivo Server] Headless node running", 30s)) key_ = read_local_key(data);
  }
  static void TearDownTestSuite() {
    node_.reset();
    work_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(lanes::lane_assets::vision_model_for_tests()))
        << "the vision model is missing at " << lanes::lane_assets::vision_model_for_tests()
        << " - run scripts/setup";
    ASSERT_TRUE(fs::exists(lanes::lane_assets::vision_projector_for_tests())) << "run scripts/setup";
    ASSERT_FALSE(key_.empty()) << node_->output();
  }
  static json describe(const json& body) {
    auto reply = post_json_with_local_key(port_, key_, "/api/vision/describe", body.dump(), kDescribeLimit);
    EXPECT_TRUE(reply.has_value()) << node_->output();
    if (!reply) return json();
    EXPECT_EQ(reply->status, 200) << reply->body;
    return json::parse(reply->body, nullptr, false);
  }
  static inline std::unique_ptr<TempDir> work_;
  static inline std::unique_ptr<NodeProcess> node_;
  static inline uint16_t port_ = 0;
  static inline uint16_t vision_port_ = 0;
  static inline std::string key_;
};

TEST_F(VisionDescribeLive, TheRealModelNamesTheRedCircleSentAsTextOrAsAMediaFile) {
  const std::string png = red_disc_png(256);
  const json seen =
      describe({{"image_b64", base64_encode(png)}, {"prompt", "What shape is in this picture?"}});
  ASSERT_EQ(seen.value("ok", false), true) << seen.dump() << node_->output();
  EXPECT_NE(lower(seen.value("description", "")).find("circle"), std::string::npos) << seen.dump();
  EXPECT_EQ(seen["engine"], "native_vlm");
  EXPECT_EQ(seen["port"], vision_port_);

  // The lane is the node's own child on its loopback port, with the projector beside the model.
  const std::vector<pid_t> engines = llama_engine_pids_on_port(vision_port_);
  ASSERT_EQ(engines.size(), 1u);
  const auto children = child_processes(node_->pid());
  const auto lane = children.find(std::to_string(engines.front()));
  ASSERT_NE(lane, children.end()) << "the vision lane is not the node's child";
  EXPECT_NE(lane->second.find("--mmproj"), std::string::npos) << lane->second;
  EXPECT_NE(lane->second.find(kSetupVisionProjectorFile), std::string::npos) << lane->second;
  EXPECT_NE(lane->second.find("127.0.0.1"), std::string::npos) << lane->second;

  // The same picture as a file of the media outputs, named by its URL, with the question under
  // its other name: the lane that already runs reads it.
  const fs::path outputs = work_->path() / "share" / "sivora" / "outputs";
  fs::create_directories(outputs);
  std::ofstream(outputs / "red-disc.png", std::ios::binary) << png;
  const json filed =
      describe({{"image_path", "/media/outputs/red-disc.png"}, {"question", "What colour is the circle?"}});
  ASSERT_EQ(filed.value("ok", false), true) << filed.dump();
  EXPECT_NE(lower(filed.value("description", "")).find("red"), std::string::npos) << filed.dump();
  EXPECT_EQ(llama_engine_pids_on_port(vision_port_), engines) << "one lane serves both";
}

TEST_F(VisionDescribeLive, EveryRefusalSaysWhatIsWrong) {
  const fs::path outside = work_->path() / "not-media.png";
  std::ofstream(outside, std::ios::binary) << red_disc_png(16);
  const struct {
    json body;
    std::string error;  // the answer's error begins with it
  } cases[] = {
      {json::object(), "image_path or image_b64 required"},
      {{{"image_path", 7}}, "image_path or image_b64 required"},
      {{{"image_path", outside.string()}},
       "image_path must be an existing file inside the Sivo media folder"},
      {{{"image_path", "/media/outputs/missing.png"}},
       "image_path must be an existing file inside the Sivo media folder"},
      // Bytes the engine cannot read as a picture: refused by the lane, never an empty description.
      {{{"image_b64", base64_encode("this is no picture")}},
       "vision request failed: the vision lane answered HTTP 4"},
  };
  for (const auto& c : cases) {
    const json answer = describe(c.body);
    EXPECT_FALSE(answer.contains("ok")) << c.body.dump() << " -> " << answer.dump();
    EXPECT_TRUE(answer.value("error", "").starts_with(c.error)) << c.body.dump() << " -> " << answer.dump();
  }

  // The router's rules come first: no credential, and a body that is not JSON.
  auto anonymous = http_send(port_, "POST", "/api/vision/describe", {{"Content-Type", "application/json"}},
                             R"({"image_b64": "QUJD"})");
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(json::parse(anonymous->body)["error"], "Authentication required. Use /auth/login first.");
  auto garbled = http_send(port_, "POST", "/api/vision/describe",
                           {{"Content-Type", "application/json"}, {"x-sivo-local-key", key_}}, "{not json");
  ASSERT_TRUE(garbled.has_value());
  EXPECT_EQ(garbled->status, 400) << garbled->body;
}

// A node whose model folders hold no vision model starts no lane and says what is missing.
TEST(VisionDescribeWithoutModel, TheAnswerSaysNoVisionModelIsInstalled) {
  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data / "models");
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t vision = lanes::test_ports::quiet_free_port();
  NodeProcess node(headless_node_env(data, port, lanes::test_ports::quiet_free_port(),
                                     {{"SIVO_VISION_LLAMA_PORT", std::to_string(vision)}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  auto reply = post_json_with_local_key(port, read_local_key(data), "/api/vision/describe",
                                        json{{"image_b64", base64_encode(red_disc_png(32))}}.dump());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(json::parse(reply->body),
            (json{{"error",
                   "No local vision model is installed yet. Download a VLM (a *-VL GGUF plus its mmproj) "
                   "to give Sivo eyes."}}));
  EXPECT_TRUE(llama_engine_pids_on_port(vision).empty());
}

// A node whose vision lane cannot come up says why, not that no vision model is installed: here
// the projector beside the real model is not one, and the real engine exits while it loads it.
TEST(VisionDescribeWithoutALane, AnEngineThatExitsIsNamedNotAMissingModel) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  ASSERT_TRUE(fs::exists(lanes::lane_assets::vision_model_for_tests())) << "run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data / "models");
  const fs::path model = lanes::lane_assets::vision_model_for_tests();
  std::error_code linked;
  fs::create_hard_link(model, data / "models" / model.filename(), linked);
  if (linked) fs::copy_file(model, data / "models" / model.filename());
  std::ofstream(data / "models" / lanes::lane_assets::vision_projector_for_tests().filename())
      << "GGUF but not a projector";
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t vision = lanes::test_ports::quiet_free_port();
  NodeProcess node(headless_node_env(data, port, lanes::test_ports::quiet_free_port(),
                                     {{"SIVO_VISION_LLAMA_PORT", std::to_string(vision)},
                                      {"SIVO_LLAMA_SERVER_BIN",
                                       engine_on_threads(work.path(), engine_share_threads(4)).string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  auto reply = post_json_with_local_key(port, read_local_key(data), "/api/vision/describe",
                                        json{{"image_b64", base64_encode(red_disc_png(32))}}.dump(),
                                        kDescribeLimit);
  ASSERT_TRUE(reply.has_value()) << node.output();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(json::parse(reply->body, nullptr, false),
            (json{{"error",
                   "The vision model cannot answer now: its engine exited before it answered (the node's log "
                   "says why)."}}))
      << node.output();
}

// A picture the vision lane does not read within its limit (as when another program's engine
// shares the cores: nothing in this node waits for it) is refused with a reason the caller can act
// on, and the node's log says what happened. The limit is a setting, set here far below a read.
TEST(VisionDescribeWithinItsLimit, AReadPastTheLimitIsToldAsSuchAndLogged) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  ASSERT_TRUE(fs::exists(lanes::lane_assets::vision_model_for_tests())) << "run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data / "models");
  for (const fs::path& file :
       {lanes::lane_assets::vision_model_for_tests(), lanes::lane_assets::vision_projector_for_tests()}) {
    std::error_code linked;
    fs::create_hard_link(file, data / "models" / file.filename(), linked);
    if (linked) fs::copy_file(file, data / "models" / file.filename());
  }
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t vision = lanes::test_ports::quiet_free_port();
  NodeProcess node(headless_node_env(data, port, lanes::test_ports::quiet_free_port(),
                                     {{"SIVO_VISION_LLAMA_PORT", std::to_string(vision)},
                                      {"SIVO_VISION_CALL_LIMIT_MS", "100"},
                                      {"SIVO_LLAMA_SERVER_BIN", engine_on_threads(work.path(), 1).string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  auto reply = post_json_with_local_key(port, read_local_key(data), "/api/vision/describe",
                                        json{{"image_b64", base64_encode(red_disc_png(256))}}.dump(),
                                        kDescribeLimit);
  ASSERT_TRUE(reply.has_value()) << node.output();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(json::parse(reply->body, nullptr, false),
            (json{{"error",
                   "vision request failed: the picture could not be read within 1 s; this device is busy with "
                   "other work. Send it again in a moment."}}))
      << reply->body << "\n" << node.output();
  EXPECT_TRUE(node.wait_for_line("read nothing within 100 ms (the cores may be busy with another program's work)",
                                 10s))
      << node.output();
}

// A person's node on a machine the set-up prepared: its first start links the set-up's vision pair
// from the engine cache into its models folder, and the first picture starts the lane on it. (The
// tiny model stands in for the set-up's chat model, which the same start adopts.)
TEST(VisionDescribeFirstStart, AFreshNodeTakesTheSetupsVisionModelAndSeesWithIt) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  ASSERT_TRUE(fs::exists(lanes::lane_assets::vision_model_for_tests())) << "run scripts/setup";
  TempDir work;
  const fs::path home = home_with_setup_models(
      work.path(), {{kSetupChatModelFile, lanes::lane_assets::tiny_model_for_tests()},
                    {kSetupVisionModelFile, lanes::lane_assets::vision_model_for_tests()},
                    {kSetupVisionProjectorFile, lanes::lane_assets::vision_projector_for_tests()}});
  const fs::path data = work.path() / "data";
  fs::create_directories(data);
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t vision = lanes::test_ports::quiet_free_port();
  const unsigned threads = engine_share_threads(4);
  NodeProcess node(
      headless_node_env(data, port, lanes::test_ports::quiet_free_port(),
                        {{"SIVO_VISION_LLAMA_PORT", std::to_string(vision)},
                         {"SIVO_LLAMA_SERVER_BIN", engine_on_threads(work.path(), threads).string()},
                         {"SIVO_FIRST_START_CHAT_MODEL", "1"},
                         {"HOME", home.string()}}),
      work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  ASSERT_TRUE(node.wait_for_line(
      std::string("First start: no vision model is installed; using the set-up's ") + kSetupVisionModelFile,
      60s))
      << node.output();
  for (const char* file : {kSetupVisionModelFile, kSetupVisionProjectorFile})
    EXPECT_EQ(fs::file_size(data / "models" / file),
              fs::file_size(lanes::lane_assets::llama_cache_dir() / "models" / file))
        << file;

  auto reply = post_json_with_local_key(
      port, read_local_key(data), "/api/vision/describe",
      json{{"image_b64", base64_encode(red_disc_png(256))}, {"prompt", "What shape is in this picture?"}}
          .dump(),
      kDescribeLimit);
  ASSERT_TRUE(reply.has_value()) << node.output();
  const json seen = json::parse(reply->body, nullptr, false);
  ASSERT_EQ(seen.value("ok", false), true) << reply->body << node.output();
  EXPECT_NE(lower(seen.value("description", "")).find("circle"), std::string::npos) << reply->body;
  EXPECT_EQ(seen["port"], vision);
}

}  // namespace
}  // namespace sivo::e2e
