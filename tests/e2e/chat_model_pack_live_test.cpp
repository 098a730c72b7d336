// A model pack picked in the chat socket ("install_model_pack") through the built node against the
// model hub stand-in: the installer brings the pack's missing files into the models folder one by
// one (a file already there is not fetched again), tells each step as a "model_install" frame and
// ends with "model_install_done"; a file the hub does not have stops it before anything is written;
// an unknown pack and a pick by another account install nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat_socket_node.h"
#include "hub_standin.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The three files of the "qwen-image-pro" pack, where the hub keeps them.
const std::string kComfy = "Comfy-Org/Qwen-Image_ComfyUI";
const std::string kBase = "qwen_image_2512_bf16.safetensors";
const std::string kLora4 = "Qwen-Image-2512-Lightning-4steps-V1.0-fp32.safetensors";
const std::string kEditLora4 = "Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.safetensors";

class ChatModelPackLive : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    hub_ = std::make_unique<testing::HubStandin>();
    hub_->add_file("lightx2v/Qwen-Image-2512-Lightning", kLora4, std::string(300'000, 'a'));
    hub_->add_file("lightx2v/Qwen-Image-Edit-2511-Lightning", kEditLora4, std::string(200'000, 'b'));
    node_extra_env_ = {{"SIVO_HUB_ORIGIN", hub_->origin()}};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    node_extra_env_.clear();
    hub_.reset();
  }
  static fs::path models() { return work_->path() / "data" / "models"; }

  // The pick's frames up to "model_install_done": the told texts, and the last frame.
  struct Pick {
    std::vector<std::string> told;
    json done;
  };
  Pick pick(const std::string& pack, const std::string& token) {
    auto chat = open_chat(token);
    EXPECT_TRUE(chat);
    if (!chat) return {};
    EXPECT_TRUE(chat->send_json(json{{"type", "install_model_pack"}, {"pack", pack}}));
    const auto seen = chat->read_until_type("model_install_done", 60s);
    EXPECT_TRUE(seen.found) << node_->output();
    Pick out;
    for (const json& e : seen.events)
      if (e.value("type", "") == "model_install") out.told.push_back(e.value("content", ""));
    if (seen.found) out.done = seen.events.back();
    return out;
  }

  static inline std::unique_ptr<testing::HubStandin> hub_;
};

TEST_F(ChatModelPackLive, ThePacksMissingFilesAreFetchedAndEachStepIsTold) {
  // The first file is on disk already (the hub does not even have it): it is kept, not fetched.
  std::ofstream(models() / kBase) << "weights already here";
  const Pick seen = pick("qwen-image-pro", owner_token_);
  EXPECT_EQ(seen.done["installed"], true) << seen.done.dump();
  EXPECT_EQ(seen.done["pack"], "qwen-image-pro");
  ASSERT_GE(seen.told.size(), 6u) << json(seen.told).dump();
  EXPECT_EQ(seen.told.front(), "1 of 3: " + kBase + " is already here.");
  EXPECT_EQ(seen.told[1], "Downloading 2 of 3: " + kLora4 + " (1.4 GB).");
  EXPECT_NE(std::find(seen.told.begin(), seen.told.end(), "Got " + kLora4 + "."), seen.told.end());
  EXPECT_NE(std::find(seen.told.begin(), seen.told.end(), "Got " + kEditLora4 + "."), seen.told.end());
  EXPECT_EQ(seen.told.back(), "Qwen Image Max Quality is installed.");
  EXPECT_EQ(read_file_bytes(models() / kBase), "weights already here");
  EXPECT_EQ(read_file_bytes(models() / kLora4), std::string(300'000, 'a'));
  EXPECT_EQ(read_file_bytes(models() / kEditLora4), std::string(200'000, 'b'));
  // The hub was asked for the two missing files only.
  for (const auto& r : hub_->hub_requests()) EXPECT_EQ(r.target.find(kBase), std::string::npos) << r.target;
}

TEST_F(ChatModelPackLive, AFileTheHubDoesNotHaveStopsThePickBeforeAnythingIsWritten) {
  const Pick seen = pick("wan-video-lite", owner_token_);
  EXPECT_EQ(seen.done["installed"], false) << seen.done.dump();
  ASSERT_EQ(seen.told.size(), 1u) << json(seen.told).dump();
  EXPECT_NE(seen.told[0].find("answered HTTP 404 for wan2.2_ti2v_5B_fp16.safetensors"), std::string::npos)
      << seen.told[0];
  EXPECT_FALSE(fs::exists(models() / "wan2.2_ti2v_5B_fp16.safetensors"));
  EXPECT_FALSE(fs::exists(models() / "wan2.2_ti2v_5B_fp16.safetensors.partial"));
}

TEST_F(ChatModelPackLive, AnUnknownPackOrAnotherAccountsPickInstallsNothing) {
  struct Case {
    std::string pack;
    bool owner;
    std::string says;
  };
  for (const Case& c : {Case{"no-such-pack", true, "There is no model pack called \"no-such-pack\"."},
                        Case{"qwen-image-pro", false, "Only this device's owner can install models."}}) {
    SCOPED_TRACE(c.pack);
    const size_t asked = hub_->hub_requests().size();
    const Pick seen = pick(c.pack, c.owner ? owner_token_ : guest_token_);
    EXPECT_EQ(seen.done["installed"], false) << seen.done.dump();
    EXPECT_EQ(seen.done["content"], c.says);
    EXPECT_TRUE(seen.told.empty()) << json(seen.told).dump();
    EXPECT_EQ(hub_->hub_requests().size(), asked);
  }
}

}  // namespace
}  // namespace sivo::e2e
