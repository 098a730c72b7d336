// The desktop window as a user meets it: sivora-desktop on a display of its own (Xvfb) and a
// session bus of its own, with a temporary data folder. The page loads from the app origin and
// signs in as the owner, a second start hands its link to the first and exits 0, the tray's menu
// quits the program, and without a display the program says how to run headless.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "desktop_session.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;

std::string desktop_binary() { return SIVO_DESKTOP_BINARY; }

// Where the window's screenshot goes: SIVO_UI_SCREENSHOT_DIR, else build/ui-screenshots in the
// source tree (beside the browser tests' screenshots).
std::filesystem::path desktop_screenshot_dir() {
  if (const char* dir = std::getenv("SIVO_UI_SCREENSHOT_DIR"); dir && *dir) return dir;
  return std::filesystem::path(SIVO_SOURCE_DIR) / "build" / "ui-screenshots";
}

TEST(DesktopWindow, WithoutADisplayItSaysHowToRunHeadless) {
  TempDir work;
  auto env = headless_node_env(work.path() / "data", free_port());
  env["SIVO_HEADLESS"] = "0";
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  NodeProcess desktop(env, work.path(), {desktop_binary()});
  EXPECT_EQ(desktop.wait_exit(20s), 1);
  EXPECT_NE(desktop.output().find("SIVO_HEADLESS=1"), std::string::npos) << desktop.output();
  // Nothing was started: no data folder files.
  EXPECT_FALSE(std::filesystem::exists(work.path() / "data" / "sivora.db"));
}

TEST(DesktopWindow, SignsInFromTheAppOriginHandsOverLinksAndQuitsFromTheTray) {
  DesktopSession session;
  ASSERT_TRUE(session.start()) << (session.xvfb ? session.xvfb->output() : "");
  const auto data = session.work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess desktop(session.env(data, port), session.work.path(), {desktop_binary()});
  ASSERT_TRUE(desktop.wait_for_line("[Sivo] Desktop window running: device=", 60s)) << desktop.output();
  EXPECT_TRUE(desktop.wait_for_line("[Sivo] HTTP server started on port " + std::to_string(port), 5s));
  EXPECT_EQ(read_file_bytes(data / "server_port"), std::to_string(port));
  EXPECT_NE(desktop.output().find(", lan_enabled: false)"), std::string::npos) << desktop.output();

  // The page, served from the app origin, found the server through the bridge, signed in with the
  // handed key, listed the conversations and opened the chat socket (which needs the token).
  ASSERT_TRUE(desktop.wait_for_line("GET /api/chat/ws 101", 60s)) << desktop.output();
  const std::string out = desktop.output();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(GET /api/conversations\S* 200)"))) << out;
  // The key was handed to the page only: it is in no request line and in no file the window wrote.
  const std::string key = read_local_key(data);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(out.find(key), std::string::npos);

  // The window shows the page (a drawn screen has many colours; a blank one a handful).
  std::filesystem::create_directories(desktop_screenshot_dir());
  const auto shot = desktop_screenshot_dir() / "desktop-window.png";
  int colours = 0;
  std::string drawn;
  wait_until(
      [&] {
        drawn = command_output("DISPLAY=" + session.display + " " + shell_quoted(SIVO_X_SCREENSHOT) + " " +
                               shell_quoted(shot.string()));
        std::smatch m;
        if (std::regex_search(drawn, m, std::regex(R"(colours=(\d+))"))) colours = std::stoi(m[1].str());
        return colours > 40;
      },
      20s);
  EXPECT_GT(colours, 40) << shot << " " << drawn;

  // A second start hands its link over and ends at once with 0.
  NodeProcess second(session.env(data, free_port()), session.work.path(),
                     {desktop_binary(), "sivo://chat?msg=hello"});
  EXPECT_EQ(second.wait_exit(20s), 0) << second.output();
  EXPECT_TRUE(desktop.wait_for_line("[Sivo] Second start handed over: sivo://chat?msg=hello", 10s))
      << desktop.output();
  EXPECT_TRUE(desktop.wait_for_line("[Sivo] Deep link delivered to the page: chat", 10s)) << desktop.output();

  // The same through the desktop's link handling: the entry the install script writes makes
  // xdg-open start the program with the link, which hands it over and ends with 0.
  const auto env = session.env(data, free_port());
  std::string with_env;
  for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME",
                           "DBUS_SESSION_BUS_ADDRESS", "SIVO_APP_DATA_DIR"})
    with_env += std::string(name) + "=" + shell_quoted(env.at(name)) + " ";
  const std::string installed = command_output(with_env + "bash " + shell_quoted(std::string(SIVO_SOURCE_DIR) +
                                                                                 "/scripts/install-desktop") +
                                               " " + shell_quoted(desktop_binary()) + " 2>&1");
  ASSERT_NE(installed.find("Installed "), std::string::npos) << installed;
  const std::string opened = command_output(with_env + "xdg-open 'sivo://chat?msg=from+xdg' 2>&1; echo rc=$?");
  EXPECT_NE(opened.find("rc=0"), std::string::npos) << opened;
  EXPECT_TRUE(desktop.wait_for_line("[Sivo] Second start handed over: sivo://chat?msg=from+xdg", 20s))
      << desktop.output();

  // The tray item answers on the bus: its menu's "Quit" ends the program with 0.
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(desktop.pid()) + "-1";
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + shell_quoted(session.bus_address) + " ";
  const std::string title = command_output(bus + "gdbus call --session --dest " + item +
                                           " --object-path /StatusNotifierItem --method "
                                           "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title");
  EXPECT_NE(title.find("Sivora"), std::string::npos) << title;
  command_output(bus + "gdbus call --session --dest " + item +
                 " --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0");
  command_output(bus + "gdbus call --session --dest " + item +
                 " --object-path /MenuBar --method com.canonical.dbusmenu.Event 4 clicked '<int32 0>' 0");
  EXPECT_EQ(desktop.wait_exit(30s), 0) << desktop.output();
}


// A server that cannot bind is reported, nothing is published, and the window runs on with the
// bridge's port at 0 (the page then looks for a server itself).
TEST(DesktopWindow, AServerThatCannotStartIsReportedNotPublished) {
  DesktopSession session;
  ASSERT_TRUE(session.start());
  // Eleven busy ports in a row: the preferred one and the ten the server falls back to.
  std::vector<std::unique_ptr<PortHolder>> held;
  uint16_t first = 0;
  for (int attempt = 0; attempt < 40 && !first; ++attempt) {
    const uint16_t p = free_port();
    if (p > 65000) continue;
    held.clear();
    bool all = true;
    for (uint16_t i = 0; i <= 10 && all; ++i) {
      held.push_back(std::make_unique<PortHolder>(static_cast<uint16_t>(p + i)));
      all = held.back()->ok();
    }
    if (all) first = p;
  }
  ASSERT_NE(first, 0);
  const auto data = session.work.path() / "data";
  NodeProcess desktop(session.env(data, first), session.work.path(), {desktop_binary()});
  ASSERT_TRUE(desktop.wait_for_line("[Sivo] Desktop window running: device=", 90s)) << desktop.output();
  // Standard error is read apart from standard output: wait for its line on its own.
  EXPECT_TRUE(desktop.wait_for_line("[Sivo] HTTP server failed to start: ", 10s)) << desktop.output();
  const std::string out = desktop.output();
  EXPECT_EQ(out.find("[Sivo] HTTP server started on port"), std::string::npos) << out;
  EXPECT_NE(out.find(", port=0"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(data / "server_port"));
}


// A database file that cannot be opened does not stop the window: it runs on an in-memory
// database, says so on both streams, and the health report names the fallback.
TEST(DesktopWindow, AnUnopenableDatabaseFallsBackToMemory) {
  DesktopSession session;
  ASSERT_TRUE(session.start());
  const auto data = session.work.path() / "data";
  std::filesystem::create_directories(data / "sivora.db");  // a folder where the file should be
  const uint16_t port = free_port();
  NodeProcess desktop(session.env(data, port), session.work.path(), {desktop_binary()});
  ASSERT_TRUE(desktop.wait_for_line("[Sivo] Desktop window running: device=", 60s)) << desktop.output();
  const std::string out = desktop.output();
  EXPECT_NE(out.find("), using in-memory fallback - NOTHING TYPED IN THIS SESSION IS BEING SAVED"), std::string::npos)
      << out;
  auto health = http_get(port, "/health");
  ASSERT_TRUE(health.has_value());
  const auto json = nlohmann::json::parse(health->body);
  EXPECT_EQ(json["database"]["ephemeral"], true) << health->body;
}


// With a tray host on the bus the item registers there (no warning), under the name the host is
// told, and the host's menu call for "Quit" ends the program with 0.
TEST(DesktopWindow, TrayRegistersWithTheHostAndQuitsFromItsMenu) {
  DesktopSession session;
  ASSERT_TRUE(session.start());
  NodeProcess host({{"DBUS_SESSION_BUS_ADDRESS", session.bus_address}}, session.work.path(), {SIVO_TRAY_WATCHER});
  ASSERT_TRUE(host.wait_for_line("ready", 10s)) << host.output();
  const auto data = session.work.path() / "data";
  NodeProcess desktop(session.env(data, free_port()), session.work.path(), {desktop_binary()});
  ASSERT_TRUE(desktop.wait_for_line("[Sivo] Tray icon registered", 60s)) << desktop.output();
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(desktop.pid()) + "-1";
  EXPECT_TRUE(host.wait_for_line("registered " + item, 5s)) << host.output();
  EXPECT_EQ(desktop.output().find("no system tray host"), std::string::npos) << desktop.output();
  ASSERT_TRUE(desktop.wait_for_line("[Sivo] Desktop window running: device=", 60s)) << desktop.output();

  const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + shell_quoted(session.bus_address) + " gdbus call --session --dest " + item;
  const std::string menu = command_output(bus + " --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' 2>&1");
  for (const char* label : {"Open Sivo", "New Chat", "Quit"}) EXPECT_NE(menu.find(label), std::string::npos) << menu;
  EXPECT_LT(menu.find("Open Sivo"), menu.find("New Chat"));
  EXPECT_LT(menu.find("New Chat"), menu.find("Quit"));
  EXPECT_NE(menu.find("separator"), std::string::npos) << menu;
  command_output(bus + " --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0");
  command_output(bus + " --object-path /MenuBar --method com.canonical.dbusmenu.Event 4 clicked '<int32 0>' 0");
  EXPECT_EQ(desktop.wait_exit(30s), 0) << desktop.output();
}

}  // namespace
}  // namespace sivo::e2e
