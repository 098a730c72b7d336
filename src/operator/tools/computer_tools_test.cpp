#include "operator/tools/computer_tools.h"

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "desktop/desktop_control.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(ComputerTools, PayloadsOfTheInputTools) {
  struct Case {
    const char* tool;
    json args;
    json payload;
  } cases[] = {
      {"computer_click",
       {{"x", 3}, {"y", 4}, {"button", 0}},
       {{"action", "click"}, {"x", 3}, {"y", 4}, {"button", 1}}},
      {"computer_click", {{"x", 3.5}, {"button", 3}}, {{"action", "click"}, {"x", 3.5}, {"button", 3}}},
      {"computer_move", {{"x", 3.5}, {"y", 4}}, {{"action", "move"}, {"y", 4}}},
      {"computer_key", {{"text", "ctrl+a"}}, {{"action", "key"}, {"keys", "ctrl+a"}}},
      {"computer_key", {{"keys", ""}, {"key", "Return"}}, {{"action", "key"}, {"keys", "Return"}}},
      {"computer_type", json::object(), {{"action", "type"}, {"text", ""}}},
      {"computer_scroll",
       {{"amount", 2}, {"direction", "up"}},
       {{"action", "scroll"}, {"amount", 2}, {"direction", "up"}}},
      {"computer_drag",
       {{"from_x", 1}, {"from_y", 2}, {"to_x", 3}, {"to_y", 4.5}},
       {{"action", "drag"}, {"from_x", 1}, {"from_y", 2}, {"to_x", 3}}},
      {"computer_close_window",
       {{"window", "0x2c00007"}},
       {{"action", "close_window"}, {"window", "0x2c00007"}}},
      {"computer_close_window", {{"window", 46137351}}, {{"action", "close_window"}, {"window", "46137351"}}},
      {"computer_close_window", {{"window", -1}}, {{"action", "close_window"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(computer_input_payload(c.tool, c.args), c.payload) << c.tool << c.args.dump();
}

TEST(ComputerTools, PlacingAPointReadOffAPicture) {
  const desktop::ClickSpace twice{.width = 2560, .height = 1440, .source = "test"};
  // Both readings fit: taken as pixels, a guess, then scaled into the click space.
  auto p = place_point_on_screen(640, 360, 1280, 720, "", twice);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 1280);
  EXPECT_EQ(p->y, 720);
  EXPECT_TRUE(p->guess);
  // Outside the picture as pixels, inside the grid: the grid reading.
  p = place_point_on_screen(900, 800, 1280, 720, "", desktop::ClickSpace{.reason = "none"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 1152);
  EXPECT_EQ(p->y, 576);
  EXPECT_FALSE(p->guess);
  EXPECT_NE(p->reason.find("could not be measured"), std::string::npos);
  // Neither reading: refused.
  const auto none = place_point_on_screen(1500, 900, 1280, 720, "", twice);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("[1500, 900, 1500, 900]"), std::string::npos);
  EXPECT_FALSE(place_point_on_screen(1, 1, 0, 720, "", twice));
  EXPECT_FALSE(place_point_on_screen(std::nan(""), 1, 10, 10, "", twice));
}

TEST(ComputerTools, WhichToolsActOnTheDesktop) {
  for (const char* t : {"computer_click", "computer_key", "computer_type", "computer_clipboard_set",
                        "open_app", "computer_close_window"})
    EXPECT_TRUE(is_desktop_acting_tool(t)) << t;
  for (const char* t : {"computer_capture", "computer_window", "computer_clipboard_get", "computer_wait"}) {
    EXPECT_FALSE(is_desktop_acting_tool(t)) << t;
    EXPECT_TRUE(is_computer_tool(t)) << t;
  }
}

// computer_wait waits the clamped time and says so; a cancelled run ends the wait early.
TEST(ComputerTools, TheWaitIsClampedAndEndsWhenTheRunIsCancelled) {
  const struct {
    json args;
    int64_t waited;
  } cases[] = {
      {json::object(), 600}, {{{"ms", 5}}, 50},      {{{"ms", 60000}}, 10000},
      {{{"ms", 1200}}, 1200}, {{{"ms", -3}}, 600},   {{{"ms", "1200"}}, 600},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    const auto started = clock.steady_now();
    RunContext run;
    EXPECT_EQ(run_computer_wait(c.args, &clock, &run), "Waited " + std::to_string(c.waited) + "ms") << c.args.dump();
    EXPECT_EQ(clock.steady_now() - started, std::chrono::milliseconds(c.waited)) << c.args.dump();
  }
  ManualClock clock;
  RunContext cancelled;
  cancelled.cancel();
  EXPECT_EQ(run_computer_wait({{"ms", 2000}}, &clock, &cancelled), "Operator cancelled by user during computer_wait.");
  EXPECT_TRUE(clock.sleeps().empty()) << "a cancelled run does not wait";
}

}  // namespace
}  // namespace sivo::operator_

namespace sivo::operator_ {
namespace {

// The window list is the node's own answer, shown indented and cut like any tool output; an answer
// of the window, input or clipboard route that does not parse says why.
TEST(ComputerTools, TheWindowListIsShownOrWhyAnAnswerCouldNotBeRead) {
  std::string body;
  sivo::testing::StubHttpServer server([&body](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
    c.send_response(200, "application/json", request.target == "/api/computer/window" ? body : "busy, try later");
  });
  sivo::testing::TempDir work;
  MapEnv env;
  desktop::DesktopControl desktop{
      desktop::DesktopSettings{.x11_socket_dir = work.path() / "no-displays", .temp_root = work.path()}, env,
      SystemClock::instance()};
  HttpClient http;
  const ComputerToolDeps deps{.api = LocalApi{http, server.port(), ""}, .desktop = desktop};
  const struct {
    std::string answer;
    std::string shown;
  } kCases[] = {
      {R"({"windows":[{"title":"Notes"}]})", "{\n  \"windows\": [\n    {\n      \"title\": \"Notes\"\n    }\n  ]\n}"},
      {"[1,2]", "[\n  1,\n  2\n]"},
      {"<html>busy</html>", "Computer window parse failed: "},
  };
  for (const auto& c : kCases) {
    body = c.answer;
    const std::string got = run_computer_tool(deps, "computer_window", json::object());
    EXPECT_TRUE(got.starts_with(c.shown)) << got;
  }
  // The input and clipboard routes' answers say the same when they do not parse.
  for (const char* tool : {"computer_clipboard_get", "computer_type"}) {
    const std::string got = run_computer_tool(deps, tool, {{"text", "hi"}});
    EXPECT_TRUE(got.starts_with(std::string(tool) == "computer_type" ? "Computer input parse failed: "
                                                                     : "Clipboard parse failed: "))
        << got;
    EXPECT_EQ(got.find("is not a JSON object"), std::string::npos) << got;
  }
  body = R"({"windows":")" + std::string(20000, 'w') + R"("})";
  const std::string long_list = run_computer_tool(deps, "computer_window", json::object());
  EXPECT_LT(long_list.size(), 9000u);
  EXPECT_TRUE(long_list.starts_with("{\n  \"windows\": \"www")) << long_list.substr(0, 40);
}

}  // namespace
}  // namespace sivo::operator_
