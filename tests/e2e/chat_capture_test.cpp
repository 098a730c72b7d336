// One look from the chat socket through the built binary, with the scripted lane as the decision
// lane (it says the request drives the computer to tell something and one look is
// enough): the owner's page at a phone's size is rendered by the node's headless Chromium into the
// uploads folder and shown in the reply, the owner's screen (a display of the test's own) likewise,
// a window named by its application is refused with what can be captured instead, and another
// account gets neither this computer's screen nor a page on its loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "core/testing/stub_http_server.h"
#include "http/testing/websocket_test_client.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"
#include "png_header.h"
#include "x_display.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

constexpr const char* kLaneModel = "scripted-chat.gguf";

struct CaptureNode {
  TempDir work;
  fs::path root = fs::canonical(work.path());
  fs::path data = root / "data";
  uint16_t port = free_port();
  Lane lane{kLaneModel,
            {},
            {{"drive_the_computer", true},
             {"deliverable", "answer"},
             {"one_look_is_enough", true},
             {"makes", "words"},
             {"changes_files", false}}};
  std::unique_ptr<NodeProcess> xvfb;
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;

  CaptureNode() {
    const std::string display = start_test_xvfb(root, xvfb, "800x600x24", {}, 20s);
    fs::create_directories(data / "models");
    std::ofstream(data / "models" / kLaneModel) << "GGUF";
    auto env = operator_node_env(data, port, lane.port());
    // The chat lane is elsewhere, so the turn's reads go to the scripted lane itself; no vision
    // lane answers, so a capture is shown without a description.
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["SIVO_VISION_LLAMA_PORT"] = std::to_string(free_port());
    env["DISPLAY"] = display;
    // No other display of the machine (another test's with a window manager) is taken for the
    // person's session: the node looks at its own.
    fs::create_directories(root / "no-displays");
    env["SIVO_X11_SOCKET_DIR"] = (root / "no-displays").string();
    node = std::make_unique<NodeProcess>(env, root);
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    tokens = sign_in_owner_and_guest(port, node->output());
  }

  // The text of the turn's "done" for one message over a chat socket signed in with `token`.
  std::string ask(const std::string& token, const std::string& text) {
    const OperatorNode api{port};
    const auto made = api.call("POST", "/api/conversations", token, json{{"title", "look"}}.dump());
    const int64_t conversation = made.second.value("id", int64_t{0});
    EXPECT_GT(conversation, 0) << made.second;
    auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + token);
    EXPECT_EQ(opened.status, 101) << opened.error;
    if (!opened.client) return "";
    EXPECT_TRUE(opened.client->send_json(
        json{{"text", text}, {"cid", conversation}, {"client_message_id", "m-" + std::to_string(++sent)}}));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<json> event = opened.client->read_json(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!event) break;
      if (event->value("type", "") == "done") return event->value("content", "");
    }
    return "";
  }

  // The picture a reply shows, read from the data folder's uploads; empty when there is none.
  std::string picture_of(const std::string& reply) const {
    std::smatch m;
    if (!std::regex_search(reply, m, std::regex(R"(!\[Screenshot\]\(/api/uploads/(chat-screenshot_[0-9a-f-]+\.png)\))")))
      return "";
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.path().filename() == m[1].str()) return read_file_bytes(entry.path());
    return "";
  }

  size_t pictures() const {
    size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      n += entry.path().filename().string().starts_with("chat-screenshot_") ? 1 : 0;
    return n;
  }

  int sent = 0;
};

TEST(ChatCapture, TheOwnersPageAndScreenAreShownAWindowIsRefusedAndAnotherAccountGetsNeither) {
  std::atomic<int> fetched{0};
  StubHttpServer site([&](const StubRequest&, StubConnection& c) {
    ++fetched;
    c.send_response(200, "text/html",
                    "<!doctype html><html><head><title>Shop</title></head><body style=\"background:#2a6\">"
                    "<h1>Fresh bread</h1></body></html>");
  });
  CaptureNode n;
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  ASSERT_FALSE(n.tokens.guest.empty()) << n.node->output();
  const std::string page = site.url("/shop.html");

  // The owner's own page, at a phone's size.
  const std::string shown = n.ask(n.tokens.owner, "Take a screenshot of " + page + " on my phone please");
  EXPECT_TRUE(shown.starts_with("Here's a screenshot of the web page:\n\n![Screenshot](/api/uploads/chat-screenshot_"))
      << shown << n.node->output();
  EXPECT_GE(fetched.load(), 1);
  EXPECT_EQ(png_size(n.picture_of(shown)), (std::pair<uint32_t, uint32_t>{390, 844})) << shown;

  // The owner's screen, the display's whole size.
  const std::string screen = n.ask(n.tokens.owner, "take a screenshot of my entire screen and describe it");
  EXPECT_TRUE(screen.starts_with("Here's a screenshot of the screen:\n\n![Screenshot](/api/uploads/chat-screenshot_"))
      << screen << n.node->output();
  EXPECT_EQ(png_size(n.picture_of(screen)), (std::pair<uint32_t, uint32_t>{800, 600})) << screen;

  const size_t before = n.pictures();
  struct Refusal {
    const char* who;
    std::string message;
    std::string reply;
  };
  const Refusal refusals[] = {
      {"owner", "take a screenshot of the firefox window and then summarize",
       "Window capture by name is not available on this computer yet. Use full-screen capture or a webpage "
       "screenshot."},
      {"guest", "take a screenshot of my entire screen and describe it",
       "Could not capture screen: a picture of this computer's screen is for its owner only."},
      {"guest", "Take a screenshot of " + page + " on my phone please",
       "Could not capture screen: the page address was refused: "},
  };
  const int fetched_before = fetched.load();
  for (const Refusal& r : refusals) {
    const std::string reply =
        n.ask(std::string(r.who) == "owner" ? n.tokens.owner : n.tokens.guest, r.message);
    EXPECT_TRUE(reply.starts_with(r.reply)) << r.who << ": " << r.message << " -> " << reply;
  }
  EXPECT_EQ(n.pictures(), before);
  EXPECT_EQ(fetched.load(), fetched_before) << "no browser reached the page for the other account";
}

}  // namespace
}  // namespace sivo::e2e
