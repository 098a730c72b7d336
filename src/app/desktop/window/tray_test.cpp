// The tray as a tray host meets it, on a private session bus of the test's own (dbus-daemon): the
// item registers with the host's watcher, shows the title and tooltip "Sivora", hands its menu
// ("Open Sivo", "New Chat", a separator, "Quit") over D-Bus, runs each item's action when the
// host clicks it, and a left click (Activate) opens the window.
#include "app/desktop/window/tray.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/installed.h"

namespace sivo::app::desktop {
namespace {

using namespace std::chrono_literals;

// dbus-daemon on a bus of its own, its address in DBUS_SESSION_BUS_ADDRESS before anything in
// this program opens the session bus.
class OwnSessionBus : public ::testing::Environment {
 public:
  static bool ready() { return !address_.empty(); }
  static const std::string& address() { return address_; }

  void SetUp() override {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // the bus ends with this program, whatever way it ends
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      const std::string fd = "--print-address=" + std::to_string(fds[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", fd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    pollfd wait{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&wait, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.empty()) return;
    address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  static inline std::string address_;
};

[[maybe_unused]] const auto* const kBus = ::testing::AddGlobalTestEnvironment(new OwnSessionBus);

template <typename Done>
bool pump_until(Done done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

// The tray host: owns the watcher's name on its own connection and keeps the names that register.
struct TrayHost {
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  std::vector<std::string> registered;

  bool start() {
    connection = g_dbus_connection_new_for_address_sync(
        OwnSessionBus::address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection) return false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          static_cast<TrayHost*>(data)->registered.emplace_back(service ? service : "");
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    registration = g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0],
                                                     &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (!owned) return false;
    g_variant_unref(owned);
    return registration != 0;
  }

  ~TrayHost() {
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (connection) g_object_unref(connection);
  }

  // A call to the tray item, made on another thread while this one runs the tray's main loop.
  GVariant* call(const std::string& path, const std::string& interface, const std::string& method,
                 GVariant* parameters) {
    GVariant* reply = nullptr;
    std::atomic<bool> done = false;
    std::thread caller([&] {
      reply = g_dbus_connection_call_sync(connection, registered.front().c_str(), path.c_str(), interface.c_str(),
                                          method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                          nullptr, nullptr);
      done = true;
    });
    pump_until([&] { return done.load(); });
    caller.join();
    return reply;
  }

  std::string property(const std::string& name) {
    GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    if (!reply) return "(no reply)";
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    gchar* text = g_variant_print(boxed, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return out;
  }
};

struct Clicks {
  int open = 0;
  int new_chat = 0;
  int quit = 0;
};

TrayActions counting(Clicks& clicks) {
  TrayActions actions;
  actions.open = [&clicks] { ++clicks.open; };
  actions.new_chat = [&clicks] { ++clicks.new_chat; };
  actions.quit = [&clicks] { ++clicks.quit; };
  return actions;
}

TEST(TrayOnSessionBus, RegistersWithTheHostAndShowsItsNameAndMenu) {
  SIVO_SKIP_UNLESS_INSTALLED(OwnSessionBus::ready()) << "dbus-daemon could not start a bus";
  TrayHost host;
  ASSERT_TRUE(host.start());
  Clicks clicks;
  auto tray = start_tray(counting(clicks));
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(pump_until([&] { return !host.registered.empty(); })) << "the item never registered with the host";
  EXPECT_EQ(host.registered.front(), "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");

  EXPECT_EQ(host.property("Title"), "'Sivora'");
  EXPECT_EQ(host.property("ToolTip"), "('', [], 'Sivora', '')");
  EXPECT_EQ(host.property("ItemIsMenu"), "false") << "a left click must not open the menu";
  EXPECT_EQ(host.property("Menu"), "'/MenuBar'");
  const std::string icon = host.property("IconPixmap");
  EXPECT_EQ(icon.rfind("[(32, 32, [0x", 0), 0u) << icon.substr(0, 60);
  // One 32 x 32 ARGB image: 4096 bytes, each printed as "0x..", with some not transparent.
  EXPECT_EQ(std::count(icon.begin(), icon.end(), 'x'), 32 * 32 * 4);
  EXPECT_NE(icon.find("0xff"), std::string::npos);

  GVariant* layout = host.call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint id = 0;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    std::string entry = std::to_string(id) + ":";
    if (g_variant_lookup(props, "label", "&s", &label)) entry += label;
    if (g_variant_lookup(props, "type", "&s", &type)) entry += std::string("[") + type + "]";
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled) && !enabled) entry += "(disabled)";
    entries.push_back(entry);
    g_variant_unref(grandchildren);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  const std::vector<std::string> expected = {"1:Open Sivo", "2:New Chat", "3:[separator]", "4:Quit"};
  EXPECT_EQ(entries, expected);
}

TEST(TrayOnSessionBus, EachClickRunsItsOwnActionOnly) {
  SIVO_SKIP_UNLESS_INSTALLED(OwnSessionBus::ready()) << "dbus-daemon could not start a bus";
  TrayHost host;
  ASSERT_TRUE(host.start());
  Clicks clicks;
  auto tray = start_tray(counting(clicks));
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(pump_until([&] { return !host.registered.empty(); }));

  struct Case {
    const char* what;
    std::string path, interface, method;
    GVariant* (*parameters)();
    Clicks after;  // the counts once this click is handled, from all earlier rows on
  };
  auto menu_click = [](int id) {
    return g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
  };
  const std::vector<Case> cases = {
      {"a left click", "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
       [] { return g_variant_new("(ii)", 0, 0); }, {1, 0, 0}},
      {"a middle click", "/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate",
       [] { return g_variant_new("(ii)", 0, 0); }, {1, 0, 0}},
      {"the host's right-click menu request", "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
       [] { return g_variant_new("(ii)", 0, 0); }, {1, 0, 0}},
      {"Open Sivo", "/MenuBar", "com.canonical.dbusmenu", "Event", nullptr, {2, 0, 0}},
      {"New Chat", "/MenuBar", "com.canonical.dbusmenu", "Event", nullptr, {2, 1, 0}},
      {"the separator", "/MenuBar", "com.canonical.dbusmenu", "Event", nullptr, {2, 1, 0}},
      {"Quit", "/MenuBar", "com.canonical.dbusmenu", "Event", nullptr, {2, 1, 1}},
  };
  const std::map<std::string, int> menu_ids = {{"Open Sivo", 1}, {"New Chat", 2}, {"the separator", 3}, {"Quit", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GVariant* parameters = c.parameters ? c.parameters() : menu_click(menu_ids.at(c.what));
    GVariant* reply = host.call(c.path, c.interface, c.method, parameters);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
    // The menu's event may reach its action on a later turn of the tray's loop: wait for the
    // counts this row expects. A click that wrongly ran an action shows in a later row's counts.
    pump_until([&] {
      return clicks.open == c.after.open && clicks.new_chat == c.after.new_chat && clicks.quit == c.after.quit;
    }, 5s);
    EXPECT_EQ(clicks.open, c.after.open);
    EXPECT_EQ(clicks.new_chat, c.after.new_chat);
    EXPECT_EQ(clicks.quit, c.after.quit);
  }
}

}  // namespace
}  // namespace sivo::app::desktop
