// The desktop window as a user meets it: sivora-desktop on a display of its own (Xvfb) and a
// session bus of its own, with a temporary data folder. The page loads from the app origin and
// signs in as the owner, a second start hands its link to the first and exits 0 (the link's text
// then stands in the first one's chat input, which Enter sends), the tray's menu
// quits the program, and without a display the program says how to run headless.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <tuple>

#include "desktop_session.h"
#include "image_runtime_standin.h"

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

  // The link only filled the first window's chat input: nothing was sent. A person's Enter key
  // (typed on the display) then sends what the input holds, and the owner's conversation has it.
  auto user_messages = [&] {
    std::vector<std::string> texts;
    const auto listed = http_request(port, "GET", "/api/conversations", {{"x-sivo-local-key", key}});
    if (!listed || listed->status != 200) return texts;
    const auto list = nlohmann::json::parse(listed->body, nullptr, false);
    if (!list.is_array()) return texts;
    for (const auto& conversation : list) {
      const std::string path = "/api/conversations/" + conversation["id"].dump() + "/messages";
      const auto got = http_request(port, "GET", path, {{"x-sivo-local-key", key}});
      const auto messages = got ? nlohmann::json::parse(got->body, nullptr, false) : nlohmann::json();
      if (messages.is_array())
        for (const auto& m : messages)
          if (m.value("role", "") == "user") texts.push_back(m.value("content", ""));
    }
    return texts;
  };
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(user_messages().empty());
  const std::string typed = command_output("DISPLAY=" + session.display + " " + shell_quoted(SIVO_X_KEYS) +
                                           " 640 430 Return 2>&1; echo rc=$?");
  ASSERT_NE(typed.find("rc=0"), std::string::npos) << typed;
  std::vector<std::string> sent;
  EXPECT_TRUE(wait_until([&] { return !(sent = user_messages()).empty(); }, 20s)) << desktop.output();
  EXPECT_EQ(sent, std::vector<std::string>{"hello"});

  // The same through the desktop's link handling: the entry the install script writes makes
  // xdg-open start the program with the link, which hands it over and ends with 0.
  const auto env = session.env(data, free_port());
  std::string with_env;
  for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME",
                           "DBUS_SESSION_BUS_ADDRESS", "SIVO_APP_DATA_DIR"})
    with_env += std::string(name) + "=" + shell_quoted(env.at(name)) + " ";
  const std::string installed = command_output(
      with_env + "bash " + shell_quoted(std::string(SIVO_SOURCE_DIR) + "/scripts/install-desktop") + " " +
      shell_quoted(desktop_binary()) + " 2>&1");
  ASSERT_NE(installed.find("Installed "), std::string::npos) << installed;
  const std::string opened =
      command_output(with_env + "xdg-open 'sivo://chat?msg=from+xdg' 2>&1; echo rc=$?");
  EXPECT_NE(opened.find("rc=0"), std::string::npos) << opened;
  EXPECT_TRUE(desktop.wait_for_line("[Sivo] Second start handed over: sivo://chat?msg=from+xdg", 20s))
      << desktop.output();

  // The tray item answers on the bus: its menu's "Quit" ends the program with 0.
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(desktop.pid()) + "-1";
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + shell_quoted(session.bus_address) + " ";
  const std::string title =
      command_output(bus + "gdbus call --session --dest " + item +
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
  // The preferred port is waited for a fifth of a second, in place of eight.
  NodeProcess desktop(session.env(data, first, {{"SIVO_PORT_BUSY_WAIT_MS", "200"}}), session.work.path(),
                      {desktop_binary()});
  ASSERT_TRUE(desktop.wait_for_line("[Sivo] Desktop window running: device=", 90s)) << desktop.output();
  // Standard error is read apart from standard output: wait for its line on its own.
  EXPECT_TRUE(desktop.wait_for_line("[Sivo] HTTP server failed to start: ", 10s)) << desktop.output();
  const std::string out = desktop.output();
  EXPECT_NE(out.find("busy (previous instance shutting down)"), std::string::npos) << out;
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
  EXPECT_NE(out.find("), using in-memory fallback - NOTHING TYPED IN THIS SESSION IS BEING SAVED"),
            std::string::npos)
      << out;
  auto health = health_report(port);
  ASSERT_TRUE(health.has_value());
  const auto json = nlohmann::json::parse(health->body);
  EXPECT_EQ(json["database"]["ephemeral"], true) << health->body;
}

// With a tray host on the bus the item registers there (no warning), under the name the host is
// told, and the host's menu call for "Quit" ends the program with 0.
TEST(DesktopWindow, TrayRegistersWithTheHostAndQuitsFromItsMenu) {
  DesktopSession session;
  ASSERT_TRUE(session.start());
  NodeProcess host({{"DBUS_SESSION_BUS_ADDRESS", session.bus_address}}, session.work.path(),
                   {SIVO_TRAY_WATCHER});
  ASSERT_TRUE(host.wait_for_line("ready", 10s)) << host.output();
  const auto data = session.work.path() / "data";
  NodeProcess desktop(session.env(data, free_port()), session.work.path(), {desktop_binary()});
  ASSERT_TRUE(desktop.wait_for_line("[Sivo] Tray icon registered", 60s)) << desktop.output();
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(desktop.pid()) + "-1";
  EXPECT_TRUE(host.wait_for_line("registered " + item, 5s)) << host.output();
  EXPECT_EQ(desktop.output().find("no system tray host"), std::string::npos) << desktop.output();
  ASSERT_TRUE(desktop.wait_for_line("[Sivo] Desktop window running: device=", 60s)) << desktop.output();

  const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + shell_quoted(session.bus_address) +
                          " gdbus call --session --dest " + item;
  const std::string menu = command_output(
      bus + " --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' 2>&1");
  for (const char* label : {"Open Sivo", "New Chat", "Quit"})
    EXPECT_NE(menu.find(label), std::string::npos) << menu;
  EXPECT_LT(menu.find("Open Sivo"), menu.find("New Chat"));
  EXPECT_LT(menu.find("New Chat"), menu.find("Quit"));
  EXPECT_NE(menu.find("separator"), std::string::npos) << menu;
  command_output(bus + " --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0");
  command_output(bus +
                 " --object-path /MenuBar --method com.canonical.dbusmenu.Event 4 clicked '<int32 0>' 0");
  EXPECT_EQ(desktop.wait_exit(30s), 0) << desktop.output();
}

// The owner's messages, conversation by conversation (oldest conversation first).
std::vector<std::vector<std::string>> owner_messages(uint16_t port, const std::string& key) {
  std::vector<std::vector<std::string>> all;
  const auto listed = http_request(port, "GET", "/api/conversations", {{"x-sivo-local-key", key}});
  if (!listed || listed->status != 200) return all;
  const auto list = nlohmann::json::parse(listed->body, nullptr, false);
  if (!list.is_array()) return all;
  std::vector<int64_t> ids;
  for (const auto& conversation : list)
    if (conversation.contains("id") && conversation["id"].is_number_integer())
      ids.push_back(conversation["id"].get<int64_t>());
  std::sort(ids.begin(), ids.end());
  for (const int64_t id : ids) {
    std::vector<std::string> texts;
    const auto got = http_request(port, "GET", "/api/conversations/" + std::to_string(id) + "/messages",
                                  {{"x-sivo-local-key", key}});
    const auto messages = got ? nlohmann::json::parse(got->body, nullptr, false) : nlohmann::json();
    if (messages.is_array())
      for (const auto& m : messages)
        if (m.value("role", "") == "user") texts.push_back(m.value("content", ""));
    all.push_back(std::move(texts));
  }
  return all;
}

// The tray menu's "New Chat" reaches the page: the message the person sends after it starts a
// conversation of its own instead of going into the one that was open.
TEST(DesktopWindow, TrayNewChatStartsANewConversationInThePage) {
  DesktopSession session;
  ASSERT_TRUE(session.start()) << (session.xvfb ? session.xvfb->output() : "");
  const auto data = session.work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess desktop(session.env(data, port), session.work.path(), {desktop_binary()});
  ASSERT_TRUE(desktop.wait_for_line("[Sivo] Desktop window running: device=", 60s)) << desktop.output();
  ASSERT_TRUE(desktop.wait_for_line("GET /api/chat/ws 101", 60s)) << desktop.output();
  const std::string key = read_local_key(data);
  ASSERT_FALSE(key.empty());

  // The person types into the chat input (the page keeps it focused) and presses Enter, again
  // until the message is stored: while a reply is still ending the page keeps the text and waits.
  const auto keys = [&](const std::string& names) {
    return command_output("DISPLAY=" + session.display + " " + shell_quoted(SIVO_X_KEYS) + " 640 430 " +
                          names + " 2>&1; echo rc=$?");
  };
  const auto send_through_the_page = [&](const std::string& text, size_t conversations) {
    std::string letters;
    for (const char c : text) letters += std::string(1, c) + " ";
    const std::string typed = keys(letters);
    EXPECT_NE(typed.find("rc=0"), std::string::npos) << typed;
    return wait_until(
        [&] {
          keys("Return");
          size_t stored = 0;
          const auto messages = owner_messages(port, key);
          for (const auto& conversation : messages)
            stored += static_cast<size_t>(std::count(conversation.begin(), conversation.end(), text));
          return stored == 1 && messages.size() >= conversations;
        },
        60s);
  };
  ASSERT_TRUE(send_through_the_page("first", 1)) << desktop.output();
  EXPECT_EQ(owner_messages(port, key), (std::vector<std::vector<std::string>>{{"first"}}));

  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(desktop.pid()) + "-1";
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + shell_quoted(session.bus_address) +
                          " gdbus call --session --dest " + item;
  const std::string clicked = command_output(bus +
                                             " --object-path /MenuBar --method com.canonical.dbusmenu.Event "
                                             "2 clicked '<int32 0>' 0 2>&1; echo rc=$?");
  ASSERT_NE(clicked.find("rc=0"), std::string::npos) << clicked;

  ASSERT_TRUE(send_through_the_page("second", 2)) << desktop.output();
  EXPECT_EQ(owner_messages(port, key), (std::vector<std::vector<std::string>>{{"first"}, {"second"}}));
}

// Two windows on loopback, each announcing to the other's port: nothing is announced or heard
// until the owner turns LAN discovery on (which takes effect at once), and then each node's mesh
// peer list, the one that its routes and chat read, holds the other as a LAN peer at its server's
// address. The window's own origin is admitted by its server.
TEST(DesktopWindow, LanAnnouncesFillTheMeshPeerListOnceTheOwnerAllowsThem) {
  // Each window sends and reads once a cycle: a fifth of a second here, in place of ten.
  constexpr std::chrono::milliseconds kCycle = 200ms;
  DesktopSession session;
  ASSERT_TRUE(session.start());
  const uint16_t udp_a = free_port(), udp_b = free_port();
  struct Window {
    std::filesystem::path data;
    uint16_t port;
    std::unique_ptr<NodeProcess> process;
  };
  Window a{session.work.path() / "a", free_port(), nullptr};
  Window b{session.work.path() / "b", free_port(), nullptr};
  for (auto [w, bind, target] : {std::tuple{&a, udp_a, udp_b}, std::tuple{&b, udp_b, udp_a}}) {
    w->process = std::make_unique<NodeProcess>(
        session.env(w->data, w->port,
                    {{"SIVO_ALLOW_MULTIPLE_INSTANCES", "1"},
                     {"SIVO_LAN_ANNOUNCE_CYCLE_MS", std::to_string(kCycle.count())},
                     {"SIVO_LAN_ANNOUNCE_PORT", std::to_string(bind)},
                     {"SIVO_LAN_ANNOUNCE_TARGET", "127.0.0.1:" + std::to_string(target)}}),
        session.work.path(), std::vector<std::string>{desktop_binary()});
  }
  for (Window* w : {&a, &b}) {
    ASSERT_TRUE(w->process->wait_for_line("[Sivo] Desktop window running: device=", 90s))
        << w->process->output();
    EXPECT_NE(w->process->output().find(", lan_enabled: false)"), std::string::npos) << w->process->output();
  }
  const std::string id_a = read_file_bytes(a.data / "device_id"),
                    id_b = read_file_bytes(b.data / "device_id");
  ASSERT_FALSE(id_a.empty());
  ASSERT_FALSE(id_b.empty());

  auto lan_peers = [](const Window& w) {
    std::vector<nlohmann::json> out;
    const auto list = nlohmann::json::parse(read_file_bytes(w.data / "mesh_peers.json"), nullptr, false);
    if (list.is_array())
      for (const auto& peer : list)
        if (peer.value("platform", "") == "lan") out.push_back(peer);
    return out;
  };
  // Three cycles in which either window would have announced and read, had it been allowed to.
  std::this_thread::sleep_for(3 * kCycle);
  EXPECT_TRUE(lan_peers(a).empty());
  EXPECT_TRUE(lan_peers(b).empty());

  for (Window* w : {&a, &b}) {
    const auto put =
        http_send(w->port, "PUT", "/settings/domain",
                  {{"x-sivo-local-key", read_local_key(w->data)}, {"Content-Type", "application/json"}},
                  R"({"allow_lan_discovery": true, "method": "none"})");
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(put->status, 200) << put->body;
    const auto answer = nlohmann::json::parse(put->body, nullptr, false);
    EXPECT_EQ(answer.value("ok", false), true) << put->body;
    EXPECT_EQ(answer["settings"]["allow_lan_discovery"], true) << put->body;
  }
  // A datagram waits in the other's socket until its next receive pass.
  ASSERT_TRUE(wait_until([&] { return !lan_peers(a).empty() && !lan_peers(b).empty(); }, 40s))
      << a.process->output() << b.process->output();
  for (auto [w, other_id, other_port] : {std::tuple{&a, id_b, b.port}, std::tuple{&b, id_a, a.port}}) {
    const auto peers = lan_peers(*w);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["device_id"], other_id);
    EXPECT_EQ(peers[0]["online"], true);
    EXPECT_EQ(peers[0]["last_seen"], "http://127.0.0.1:" + std::to_string(other_port));
    EXPECT_TRUE(w->process->wait_for_line("[Mesh] Discovered device: " + other_id + " at 127.0.0.1:", 5s))
        << w->process->output();
  }
  // The window's record of this device keeps where each device was heard: a device announcing
  // again from the same place is not named a second time. Each window reads once a cycle, so
  // within three cycles each has taken in at least one more announce from the other.
  std::this_thread::sleep_for(3 * kCycle);
  for (Window* w : {&a, &b}) {
    const std::string output = w->process->output();
    size_t named = 0;
    for (size_t at = output.find("[Mesh] Discovered device: "); at != std::string::npos;
         at = output.find("[Mesh] Discovered device: ", at + 1))
      ++named;
    EXPECT_EQ(named, 1u) << output;
  }

  // The window's origin may read from and write to the window's server.
  const auto read = http_request(a.port, "GET", "/health", {{"Origin", "sivo://localhost"}});
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->headers.contains("access-control-allow-origin"));
  EXPECT_EQ(read->headers.at("access-control-allow-origin"), "sivo://localhost");
  const auto write = http_request(a.port, "POST", "/health", {{"Origin", "sivo://localhost"}});
  ASSERT_TRUE(write.has_value());
  EXPECT_NE(write->status, 403);
}

// The local model runtimes at start follow their switches: a dry run skips the clean-up, the main
// lane and the media runtime, and runs only the operator lane's step on its own port.
TEST(DesktopWindow, ADryRunStartsOnlyTheOperatorLanesStep) {
  DesktopSession session;
  ASSERT_TRUE(session.start());
  const auto data = session.work.path() / "data";
  NodeProcess desktop(session.env(data, free_port(),
                                  {{"SIVO_OPERATOR_LANE_DRY_RUN", "yes"},
                                   {"SIVO_OPERATOR_LLAMA_PORT", std::to_string(free_port())}}),
                      session.work.path(), {desktop_binary()});
  ASSERT_TRUE(desktop.wait_for_line("[Sivo] Desktop window running: device=", 90s)) << desktop.output();
  const std::string out = desktop.output();
  EXPECT_NE(out.find("[Sivo] Runtime cleanup skipped"), std::string::npos) << out;
  EXPECT_NE(out.find("[Sivo] Operator LLM dry-run requested; skipping main/media autostarts"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Sivo] Operator LLM autostart"), std::string::npos) << out;
  EXPECT_LT(out.find("[Sivo] Operator LLM dry-run requested"), out.find("[Sivo] Operator LLM autostart"))
      << out;
  EXPECT_EQ(out.find("[Sivo] LLM autostart"), std::string::npos) << out;
  EXPECT_EQ(out.find("Local media runtime"), std::string::npos) << out;
}

// The media runtime at start: asked for by the switch, with its program and a media model present,
// it is launched with that model as a child of the window's node; not asked for, it is reported as
// not started and nothing is launched.
TEST(DesktopWindow, TheMediaRuntimeStartsAtLaunchWhenAskedFor) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> extra;
    bool started;
  };
  for (const Case& c : {Case{"switch on", {{"SIVO_MEDIA_RUNTIME_EAGER_AUTOSTART", "1"}}, true},
                        Case{"not asked for", {}, false}}) {
    SCOPED_TRACE(c.name);
    DesktopSession session;
    ASSERT_TRUE(session.start());
    const auto data = session.work.path() / "data";
    const ImageRuntimeStandin standin = install_image_runtime_standin(session.work.path(), data);
    std::map<std::string, std::string> extra = standin.env;
    for (const auto& [name, value] : c.extra) extra[name] = value;
    extra["SIVO_OPERATOR_LANE_EXTERNAL"] = "1";
    NodeProcess desktop(session.env(data, free_port(), extra), session.work.path(), {desktop_binary()});
    ASSERT_TRUE(desktop.wait_for_line("[Sivo] Desktop window running: device=", 90s)) << desktop.output();
    const std::string model = (data / "models" / "sd-turbo-q8.gguf").string();
    if (!c.started) {
      EXPECT_TRUE(desktop.wait_for_line(
          "[Sivo] Local media runtime not autostarted (missing bundled sidecar/model or disabled)", 30s))
          << desktop.output();
      EXPECT_EQ(desktop.output().find("Local media runtime autostarted"), std::string::npos)
          << desktop.output();
      continue;
    }
    ASSERT_TRUE(desktop.wait_for_line("[Sivo] Local media runtime autostarted with " + model, 30s))
        << desktop.output();
    EXPECT_EQ(desktop.output().find("Local media runtime not autostarted"), std::string::npos)
        << desktop.output();
    // The stand-in runtime runs under the node, serving the chosen model on its port.
    bool launched = false;
    wait_until(
        [&] {
          for (const auto& [pid, line] : child_processes(desktop.pid()))
            launched =
                launched || (line.find("sd-server") != std::string::npos &&
                             line.find(standin.env.at("SIVO_MEDIA_RUNTIME_PORT")) != std::string::npos);
          return launched;
        },
        10s);
    EXPECT_TRUE(launched) << desktop.output();
  }
}

}  // namespace
}  // namespace sivo::e2e
