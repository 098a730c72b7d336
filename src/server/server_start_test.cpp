#include "server/server_start.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/log.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

using testing::TempDir;

boost::asio::awaitable<http::Response> ping(http::Request&, AppState& state) {
  co_return http::Response::text(200, "pong from " + state.device_name);
}

TEST(ServerStart, BindsStartsTheThreadAndServes) {
  TempDir dir;
  dir.write("caller-ui/page.html", "from the caller's folder");
  auto db = testing::open_db((dir.path() / "sivora.db").string());
  MapEnv env{{"SIVO_BIND_TAILSCALE", "0"}, {"SIVO_BIND_LAN", "0"}};
  ManualClock clock;
  log::Capture capture;

  ServerStartArgs args;
  args.database = db;
  args.ui_folder = dir.path() / "caller-ui";
  args.preferred_port = 0;  // the system picks a free port
  args.main_lane_port = 18080;
  args.operator_lane_port = 18081;
  args.device_id = "dev-e2e";
  args.device_name = "E2E Box";
  args.register_routes = [](Router& r, AppState&) {
    r.add("/ping", MethodRouter().get(ping).meta({.access = RouteAccess::public_}));
  };
  args.env = &env;
  args.clock = &clock;
  args.sleep = [](std::chrono::milliseconds) { FAIL() << "port 0 is never busy"; };

  auto started = bind_server_listener(std::move(args));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const uint16_t port = started->port;
  ASSERT_NE(port, 0);

  // The start-up steps ran on this thread before the call returned.
  auto state = started->state;
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->port, port);
  EXPECT_EQ(state->device_id, "dev-e2e");
  EXPECT_EQ(state->operator_lane_port, 18081);
  EXPECT_EQ(state->database, db);
  EXPECT_EQ(state->canonical_port, 0);
  EXPECT_EQ(state->main_lane_port, 18080);
  EXPECT_EQ(state->start_time_ms, unix_millis(clock.system_now()));

  // Connections queue until the serve step, so the first request simply waits for it.
  auto pong = http::loopback_request(port, {"GET", "/ping", {}, ""});
  ASSERT_TRUE(pong.has_value()) << pong.error().message;
  EXPECT_EQ(pong->status, 200);
  EXPECT_EQ(pong->body, "pong from E2E Box");
  auto page = http::loopback_request(port, {"GET", "/page.html", {}, ""});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->body, "from the caller's folder");

  EXPECT_TRUE(capture.contains(log::Stream::out,
                               fmt::format("[Sivo Server] Listening on http://127.0.0.1:{}", port)));
  EXPECT_FALSE(capture.contains("Listening on Tailscale"));
  // The conversation mirror holds the server's own receiver and is counted as such.
  EXPECT_EQ(state->app_event_internal_receivers.load(), 1u);
  EXPECT_TRUE(state->operator_job_worker_started.load());
}

TEST(ServerRuntime, ListenerThatCannotBeTakenOverIsAPanic) {
  std::mutex m;
  std::vector<std::string> panics;
  ServerHandover handover;
  handover.bind_host = "127.0.0.1";
  handover.state = testing::make_state(nullptr);
  // handover.listener holds no socket: the take-over fails.
  log::Capture capture;
  run_server_runtime(std::move(handover), [&](std::string_view, std::string_view message) {
    std::lock_guard lock(m);
    panics.emplace_back(message);
  });
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_TRUE(panics[0].find("Failed to adopt pre-bound listener") != std::string::npos) << panics[0];
  EXPECT_FALSE(capture.contains("[Sivo Server] Listening on"));
}

}  // namespace
}  // namespace sivo::server
