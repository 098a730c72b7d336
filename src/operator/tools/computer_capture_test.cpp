// computer_capture against a node's screenshot route and a vision lane on loopback: what the
// query carries, which answers come back bare, the picture size later input is placed against, and
// the vision model's account of the screen in front of the JSON.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/env.h"
#include "core/http_client.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "desktop/desktop_control.h"
#include "desktop/pictures.h"
#include "operator/tools/computer_tools.h"
#include "operator/tools/describe_image_tool.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

// The vision lane this node reaches: the stub server's port, asked as the node asks its lane.
struct LoopbackVisionNode final : ToolNode {
  explicit LoopbackVisionNode(uint16_t p) : port(p) {}
  std::optional<uint16_t> vision_lane() override { return port; }
  std::optional<HttpRequest> vision_request(uint16_t lane, std::string body) override {
    HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(lane) + "/v1/chat/completions";
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
    return r;
  }
  uint16_t port;
};

class ComputerCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto png = desktop::encode_png(desktop::black_canvas(64, 40));
    ASSERT_TRUE(png.has_value());
    std::ofstream(picture, std::ios::binary) << *png;
  }
  // The screenshot route's answer and the vision model's words; what each was asked.
  std::mutex mu;
  std::string shot_answer;
  std::string seen_words;
  std::vector<std::string> shot_targets;
  std::vector<json> vision_bodies;
  sivo::testing::StubHttpServer server{[this](const sivo::testing::StubRequest& request,
                                              sivo::testing::StubConnection& c) {
    std::lock_guard lock(mu);
    if (request.target.starts_with("/system/screenshot")) {
      shot_targets.push_back(request.target);
      c.send_response(200, "application/json", shot_answer);
      return;
    }
    vision_bodies.push_back(json::parse(request.body));
    c.send_response(200, "application/json",
                    json{{"choices", json::array({{{"message", {{"content", seen_words}}}}})}}.dump());
  }};
  sivo::testing::TempDir work;
  std::filesystem::path picture = work.path() / "screen.png";
  MapEnv env;
  desktop::DesktopControl desktop{
      desktop::DesktopSettings{.x11_socket_dir = work.path() / "no-displays", .temp_root = work.path()}, env,
      SystemClock::instance()};
  HttpClient http;
  LoopbackVisionNode node{server.port()};
  ComputerToolDeps deps{.api = LocalApi{http, server.port(), ""},
                        .desktop = desktop,
                        .vision_node = &node,
                        .http = &http};
};

TEST_F(ComputerCapture, ALookIsDescribedInFrontOfItsJsonAndSetsThePictureSize) {
  shot_answer = json{{"ok", true}, {"path", picture.string()}}.dump();
  seen_words = "  A terminal window titled \"build\" showing 3 passed.  ";
  const std::string got = run_computer_tool(deps, "computer_capture", {{"output_path", "  "}, {"url", ""}});
  const std::string head = "What is on the screen now: A terminal window titled \"build\" showing 3 passed.\n\n{";
  ASSERT_TRUE(got.starts_with(head)) << got;
  const json shown = json::parse(got.substr(head.size() - 1));
  EXPECT_TRUE(shown.contains("screen_evidence")) << got;
  EXPECT_EQ(desktop.last_picture_size(), std::make_optional(std::pair<uint32_t, uint32_t>{64, 40}));
  std::lock_guard lock(mu);
  EXPECT_EQ(shot_targets, std::vector<std::string>{"/system/screenshot"});
  ASSERT_EQ(vision_bodies.size(), 1u);
  const json& asked = vision_bodies[0];
  EXPECT_EQ(asked["model"], "vl");
  EXPECT_EQ(asked["max_tokens"], 320);
  EXPECT_EQ(asked["temperature"], 0.2);
  const json& content = asked["messages"][0]["content"];
  EXPECT_TRUE(content[0]["text"].get<std::string>().starts_with(
      "Describe what is actually visible in this screen capture, briefly and concretely."));
  EXPECT_TRUE(content[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
}

// A look at a page, a route that says it failed, a lane that says nothing and a picture named only
// under "local_path" each come back as the route's JSON alone; the page and the failure are not
// looked at and leave the picture size alone, and "local_path" still gives the size.
TEST_F(ComputerCapture, APageAFailureAndASilentLaneAnswerWithTheJsonAlone) {
  const struct {
    json args;
    json answer;
    std::string words;
    std::string target;
    size_t looks;  // vision requests made
    bool evidence;
    bool sized;  // a picture size is known after the case (cases run in order)
  } kCases[] = {
      {{{"url", "http://a.test/x y"}, {"output_path", "/tmp/s.png"}},
       {{"ok", true}, {"path", picture.string()}},
       "a page",
       "/system/screenshot?output_path=%2Ftmp%2Fs.png&url=http%3A%2F%2Fa.test%2Fx%20y",
       0,
       false,
       false},
      {json::object(), {{"ok", false}, {"error", "no display"}}, "a desktop", "/system/screenshot", 0, false, false},
      {json::object(), {{"ok", true}, {"local_path", picture.string()}}, "a desk", "/system/screenshot", 0, true, true},
      {json::object(), {{"ok", true}, {"path", picture.string()}}, " \n ", "/system/screenshot", 1, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    {
      std::lock_guard lock(mu);
      shot_answer = c.answer.dump();
      seen_words = c.words;
      shot_targets.clear();
      vision_bodies.clear();
    }
    const std::string got = run_computer_tool(deps, "computer_capture", c.args);
    ASSERT_TRUE(got.starts_with("{\n")) << got;
    EXPECT_EQ(json::parse(got).contains("screen_evidence"), c.evidence) << got;
    std::lock_guard lock(mu);
    EXPECT_EQ(shot_targets, std::vector<std::string>{c.target});
    EXPECT_EQ(vision_bodies.size(), c.looks);
    EXPECT_EQ(desktop.last_picture_size().has_value(), c.sized);
  }
}

// The picture a result names: "path", else the first preview's "path" or its "file" text; a
// result that names none, or a file that is not there, is not described.
TEST_F(ComputerCapture, ThePictureDescribedIsThePathOrTheFirstPreviewsFile) {
  seen_words = "a chart";
  const std::string p = picture.string();
  const struct {
    json result;
    bool described;
  } kCases[] = {
      {{{"path", p}}, true},
      {{{"previews", json::array({{{"path", p}}, {{"path", "/nowhere.png"}}})}}, true},
      {{{"previews", json::array({{{"file", p}}})}}, true},
      {{{"previews", json::array({{{"file", {{"path", p}}}}})}}, false},
      {{{"path", "   "}}, false},
      {{{"path", (work.path() / "gone.png").string()}}, false},
      {json::object(), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.result.dump());
    const auto seen = describe_screen_picture(node, &http, c.result);
    EXPECT_EQ(seen, c.described ? std::make_optional<std::string>("a chart") : std::nullopt);
  }
  ToolNode blind;
  EXPECT_EQ(describe_screen_picture(blind, &http, {{"path", p}}), std::nullopt);
}

}  // namespace
}  // namespace sivo::operator_
