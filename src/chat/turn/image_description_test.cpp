// Pictures described before the answer, against a stand-in vision lane on a real loopback socket
// and real files in a media folder: which attachments are pictures, the request the lane reads (a
// 4000 × 1000 picture arrives at 1024 × 256), the perception note and its reader, and what happens
// when a picture or the lane is missing.
#include "chat/turn/image_description.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "chat/turn/testing/test_pictures.h"
#include "chat/turn/voice_turn.h"
#include "core/base64.h"
#include "core/env.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

// A vision lane stand-in: keeps each request body and answers with the given reply.
struct VisionStandIn {
  std::mutex mutex;
  std::vector<json> bodies;
  json reply = {{"model", "vl"}, {"choices", {{{"message", {{"role", "assistant"}, {"content", " A red kettle. "}}}}}}};
  std::function<void()> on_request;  // runs as each request arrives
  sivo::testing::StubHttpServer server{[this](const sivo::testing::StubRequest& request,
                                              sivo::testing::StubConnection& c) {
    json answer;
    {
      std::lock_guard lock(mutex);
      if (on_request) on_request();
      bodies.push_back(json::parse(request.body));
      answer = reply;
    }
    c.send_response(200, "application/json", answer.dump());
  }};
};

// The vision stand-in's port (none: the lane cannot run), at a fixed time of day.
class StandInVision final : public VisionLane {
 public:
  explicit StandInVision(const std::optional<uint16_t>& port) : port_(port) {}
  std::optional<uint16_t> ensure_started() const override { return port_; }
  std::string time_of_day() const override { return "14:02"; }

 private:
  const std::optional<uint16_t>& port_;
};

class ImageDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roots.base = dir.path();
    uploads = uploads_dir(roots);
    std::filesystem::create_directories(uploads);
    services.http = &http;
    services.media_roots = roots;
    services.vision = std::make_shared<StandInVision>(lane_port);
  }
  std::string upload(const std::string& name, const std::string& bytes) {
    std::ofstream(uploads / name, std::ios::binary) << bytes;
    return "/api/uploads/" + name;
  }
  std::optional<std::string> describe(const std::string& message, std::vector<std::string> references) {
    TurnEventSend send = [this](const nlohmann::ordered_json& event) -> asio::awaitable<bool> {
      sent.push_back(json::parse(event.dump()));
      co_return true;
    };
    return sivo::testing::run_awaitable(describe_attached_images(message, std::move(references), services, send));
  }
  // The picture the lane received, decoded from its data URL.
  std::string received_picture(size_t request) {
    const std::string url = lane.bodies.at(request)["messages"][0]["content"][1]["image_url"]["url"];
    const std::string prefix = "data:image/png;base64,";
    EXPECT_TRUE(url.starts_with(prefix));
    auto bytes = base64_decode_lenient(url.substr(prefix.size()));
    return bytes ? *bytes : std::string();
  }

  sivo::testing::TempDir dir;
  MediaFolderRoots roots;
  std::filesystem::path uploads;
  HttpClient http;
  VisionStandIn lane;
  std::optional<uint16_t> lane_port = lane.server.port();
  ImageDescriptionServices services;
  std::vector<json> sent;
  log::Capture capture;
};

TEST(ImageAttachments, PicturesAreKnownByKindMimeOrExtension) {
  const std::pair<json, bool> cases[] = {
      {{{"path", "/api/uploads/a.bin"}, {"category", "image"}}, true},
      {{{"path", "/api/uploads/a.bin"}, {"mime", "image/webp"}}, true},
      {{{"path", "/api/uploads/photo.JPG"}}, true},
      {{{"path", "/api/uploads/scan.tiff"}}, true},
      {{{"path", "/api/uploads/notes.pdf"}, {"mime", "application/pdf"}}, false},
      {{{"path", "/api/uploads/song.mp3"}, {"category", "audio"}}, false},
      {json("photo.png"), false},
      {{{"path", "/x/a.bin"}, {"kind", "IMAGE"}}, true},
      {{{"path", "/x/a.bin"}, {"mime", "image/svg+xml"}}, true},
      {{{"name", "scan.TIFF "}}, true},
      {{{"path", "/x/photo.png)"}}, true},
      {{{"name", "notes.txt"}}, false},
      {{{"path", "/x/png.d/notes"}}, false},
  };
  for (const auto& [attachment, picture] : cases) EXPECT_EQ(attachment_is_image(attachment), picture) << attachment;
  const json attachments = json::array({{{"path", "/a.png"}}, {{"path", "/b.pdf"}}, {{"mime", "image/png"}}});
  EXPECT_EQ(image_references(attachments), std::vector<std::string>{"/a.png"});
}

TEST(ImageAttachments, PromptsQuoteTheMessageOrStandInForIt) {
  EXPECT_EQ(vision_prompt("  "), "Describe this image in detail: what it shows, any text/UI visible, and anything notable.");
  const std::string prompt = vision_prompt("is this " + std::string(500, 'x'));
  EXPECT_TRUE(prompt.starts_with("The user sent this image with the message: \"is this xx"));
  EXPECT_NE(prompt.find(std::string(392, 'x') + "\". Describe exactly what the image shows"), std::string::npos);
  EXPECT_EQ(prompt.find(std::string(393, 'x')), std::string::npos);
  const std::string message = perceived_message({"[note one]", "[note two]"}, " ");
  EXPECT_TRUE(message.starts_with("[note one]\n\n[note two]\n\nAnswer the user's message from what you saw."));
  EXPECT_TRUE(message.ends_with("User's message: Describe and comment on the attached image(s)."));
}

TEST_F(ImageDescriptionTest, AWidePictureIsReadReducedAndTheNoteSaysSo) {
  const std::string reference = upload("wide.png", testing::one_shade_png(4000, 1000));
  const auto message = describe("what is this?", {reference});
  ASSERT_TRUE(message);

  ASSERT_EQ(lane.bodies.size(), 1u);
  EXPECT_EQ(lane.bodies[0]["model"], "vl");
  EXPECT_EQ(lane.bodies[0]["max_tokens"], 380);
  EXPECT_EQ(lane.bodies[0]["messages"][0]["content"][0]["text"], vision_prompt("what is this?"));
  const auto size = picture_size(received_picture(0));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1024u);
  EXPECT_EQ(size->height, 256u);

  const std::string expected_note_start =
      fmt::format("[You looked at the image at {} (14:02, read for you by the local vision lane on port {}).",
                  reference, *lane_port);
  EXPECT_TRUE(message->starts_with(expected_note_start)) << *message;
  EXPECT_NE(message->find("What the look could not do: the description was capped at 380 tokens; the picture was "
                          "reduced to 1024px on its longest side before it was read."),
            std::string::npos);
  EXPECT_NE(message->find("\n\nA red kettle.\n]"), std::string::npos);
  EXPECT_TRUE(message->ends_with("User's message: what is this?"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json({{"type", "thinking_progress"}, {"message", "Looking at your image…"}, {"stage", "answer"}}));
  EXPECT_TRUE(capture.contains(fmt::format(
      "[Perception] source={} kind=image model=the local vision lane on port {} observed_at=14:02 "
      "limitations=the description was capped at 380 tokens; the picture was reduced to 1024px on its longest "
      "side before it was read verification=unverified",
      reference, *lane_port)));
  EXPECT_FALSE(capture.contains("A red kettle")) << "the description stays out of the log";
}

TEST_F(ImageDescriptionTest, ASquarePictureGoesAsReadAndANamedReaderIsCredited) {
  const std::string square = testing::one_shade_png(1024, 1024);
  const std::string reference = upload("square.png", square);
  lane.reply["model"] = "moondream-2";
  const auto message = describe("", {reference});
  ASSERT_TRUE(message);
  EXPECT_EQ(received_picture(0), square);
  EXPECT_NE(message->find("read for you by moondream-2)"), std::string::npos);
  EXPECT_EQ(message->find("reduced to 1024px"), std::string::npos);
  EXPECT_EQ(lane.bodies[0]["messages"][0]["content"][0]["text"], vision_prompt(""));
}

TEST_F(ImageDescriptionTest, UnreadablePicturesAreSkippedAndNoLookLeavesTheMessageAlone) {
  // A file outside the media folders and a missing upload are never sent; the good one is.
  const std::filesystem::path outside = dir.path() / "outside.png";
  std::ofstream(outside, std::ios::binary) << testing::one_shade_png(8, 8);
  const std::string good = upload("good.png", testing::one_shade_png(8, 8));
  const auto message = describe("compare", {outside.string(), "/api/uploads/missing.png", good});
  ASSERT_TRUE(message);
  EXPECT_EQ(lane.bodies.size(), 1u);
  EXPECT_EQ(sent[0]["message"], "Looking at your 3 images…");
  EXPECT_TRUE(capture.contains("[Vision] no readable picture at " + outside.string()));

  // No vision lane: nothing is described and the turn keeps the message as written.
  lane_port.reset();
  EXPECT_FALSE(describe("compare", {good}));
  EXPECT_EQ(lane.bodies.size(), 1u);
  EXPECT_TRUE(capture.contains("[Vision] the vision lane is not available"));
}

// A picture is read while the chat lane's engine answers nothing else: it waits for the answer
// running there, holds the whole engine during its read (no chat work starts meanwhile) and gives
// it back; when the engine stays busy past the wait, the lane is not asked and the person is told.
TEST_F(ImageDescriptionTest, APictureWaitsForTheChatLanesEngineAndIsToldWhenItStaysBusy) {
  constexpr uint16_t kChatPort = 18080;
  lanes::EngineTurnGates gates;
  services.chat_lane = lanes::GatedPort{&gates, kChatPort};
  const std::string reference = upload("kettle.png", testing::one_shade_png(8, 8));

  std::optional<lanes::EngineTurn> answering = gates.gate(kChatPort)->try_acquire(lanes::EngineClaim::of_slot(0));
  ASSERT_TRUE(answering);
  services.chat_lane_wait = std::chrono::milliseconds(50);
  EXPECT_FALSE(describe("what is it?", {reference}));
  EXPECT_TRUE(lane.bodies.empty());
  EXPECT_TRUE(capture.contains("[Vision] the chat lane stayed busy for 50 ms - the picture is not described"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["type"], "info");
  EXPECT_NE(sent[1]["content"].get<std::string>().find("The picture could not be read"), std::string::npos);

  // The answer ends before the wait does: the picture is read, and the chat engine is its alone.
  bool chat_engine_free_during_read = true;
  {
    std::lock_guard lock(lane.mutex);
    lane.on_request = [&] {
      chat_engine_free_during_read = gates.gate(kChatPort)->try_acquire(lanes::EngineClaim::of_slot(0)).has_value();
    };
  }
  services.chat_lane_wait = std::chrono::seconds(30);
  std::thread answer_ends([&] {
    while (gates.gate(kChatPort)->waiting() == 0) std::this_thread::yield();
    answering.reset();
  });
  sent.clear();
  const auto message = describe("what is it?", {reference});
  answer_ends.join();
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("A red kettle."), std::string::npos);
  EXPECT_EQ(lane.bodies.size(), 1u);
  EXPECT_FALSE(chat_engine_free_during_read);
  EXPECT_TRUE(gates.gate(kChatPort)->try_acquire(lanes::EngineClaim::whole_port()).has_value());
  EXPECT_EQ(sent.size(), 1u);
}

// A read the vision lane does not finish within its limit (another program's engine on the same
// cores, which no turn of this node waits for, slows it) ends there: the person is told plainly
// and the log says why.
TEST_F(ImageDescriptionTest, APictureTheVisionLaneDoesNotReadWithinItsLimitIsToldAsSo) {
  const std::string reference = upload("kettle.png", testing::one_shade_png(8, 8));
  // Shared with the stand-in: on a busy machine its worker may take the request only after the
  // call has given up and this test has returned, and must still find the flag set.
  auto finish = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(lane.mutex);
    lane.on_request = [finish] {
      while (!finish->load()) std::this_thread::yield();
    };
  }
  services.call_limit = std::chrono::milliseconds(100);
  const auto message = describe("what is it?", {reference});
  finish->store(true);
  EXPECT_FALSE(message);
  EXPECT_TRUE(capture.contains("read nothing within 100 ms (the cores may be busy with another program's work)"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["type"], "info");
  EXPECT_EQ(sent[1]["content"], std::string(kPictureTooSlowText));

  MapEnv env;
  EXPECT_EQ(vision_call_limit(env), kVisionCallLimit);
  env.set("SIVO_VISION_CALL_LIMIT_MS", "2500");
  EXPECT_EQ(vision_call_limit(env), std::chrono::milliseconds(2500));
}

// Another account's attachments are read only from its own uploads: the owner's upload by its link
// or its path, and a third account's, are never sent to the lane.
TEST_F(ImageDescriptionTest, AnAccountsAttachmentsAreReadOnlyFromItsOwnUploads) {
  const std::string owners = upload("private.png", testing::one_shade_png(8, 8));
  const std::filesystem::path theirs = uploads / "accounts" / "3" / "theirs.png";
  const std::filesystem::path mine = uploads / "accounts" / "2" / "mine.png";
  for (const auto& file : {theirs, mine}) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << testing::one_shade_png(8, 8);
  }
  services.account_id = 2;
  EXPECT_FALSE(describe("what is it", {owners, (uploads / "private.png").string(), theirs.string()}));
  EXPECT_TRUE(lane.bodies.empty());
  EXPECT_TRUE(describe("what is it", {"/api/uploads/mine.png"}));
  EXPECT_EQ(lane.bodies.size(), 1u);
}

}  // namespace
}  // namespace sivo::chat
