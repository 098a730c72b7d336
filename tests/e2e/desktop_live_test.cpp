// The desktop window with the real engine and the tiny model: a lane started for it runs as the
// window's child, and the tray's Quit ends the program with 0 and leaves no engine behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop_session.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"

namespace sivo::e2e {
namespace {

TEST(DesktopLive, TrayQuitStopsTheEnginesAndExitsZero) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  DesktopSession session;
  ASSERT_TRUE(session.start());
  const auto data = data_folder_with_tiny_model(session.work.path());
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t lane = lanes::test_ports::quiet_free_port();
  auto env =
      session.env(data, port, {{"SIVO_LLAMA_SERVER_BIN", one_thread_engine(session.work.path()).string()}});
  env["SIVO_LLAMA_PORT"] = std::to_string(lane);
  NodeProcess desktop(env, session.work.path(), {SIVO_DESKTOP_BINARY});
  ASSERT_TRUE(desktop.wait_for_line("[Sivo] Desktop window running: device=", 60s)) << desktop.output();

  // The owner loads the model; the window's node starts its main lane.
  const std::string key = read_local_key(data);
  auto switched = http_send(port, "POST", "/api/models/switch",
                            {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}},
                            R"({"model_name":"tiny-llama.gguf","load":true})", 10s);
  ASSERT_TRUE(switched.has_value());
  ASSERT_EQ(switched->status, 200) << switched->body;
  ASSERT_TRUE(wait_until([&] { return !llama_engine_pids_on_port(lane).empty(); }, 120s)) << desktop.output();
  const auto engines = llama_engine_pids_on_port(lane);

  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(desktop.pid()) + "-1";
  command_output("DBUS_SESSION_BUS_ADDRESS=" + shell_quoted(session.bus_address) +
                 " gdbus call --session --dest " + item +
                 " --object-path /MenuBar --method com.canonical.dbusmenu.Event 4 clicked '<int32 0>' 0");
  EXPECT_EQ(desktop.wait_exit(60s), 0) << desktop.output();
  EXPECT_TRUE(llama_engine_pids_on_port(lane).empty());
  for (pid_t pid : engines) EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << pid;
}

}  // namespace
}  // namespace sivo::e2e
