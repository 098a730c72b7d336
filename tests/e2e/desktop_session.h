// A display (Xvfb) and a session bus (dbus-daemon) of a test's own for the desktop window, and
// the window's environment on them.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <regex>

#include "node_harness.h"
#include "x_display.h"

namespace sivo::e2e {

using namespace std::chrono_literals;

// A display and a session bus for one test, ended with it.
struct DesktopSession {
  TempDir work;
  std::unique_ptr<NodeProcess> xvfb;
  std::unique_ptr<NodeProcess> bus;
  std::string display;
  std::string bus_address;

  bool start() {
    display = start_test_xvfb(work.path(), xvfb, "1400x1000x24", {}, kDesktopStartLimit);
    if (display.empty()) return false;
    bus = std::make_unique<NodeProcess>(
        std::map<std::string, std::string>{}, work.path(),
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    // The bus prints its address once it listens; a bus that ended will never print it.
    bool printed = false;
    wait_until(
        [&] {
          printed = bus->output().find("unix:") != std::string::npos;
          return printed || process_ended(*bus);
        },
        kDesktopStartLimit);
    if (!printed) return false;
    const std::string out = bus->output();
    bus_address = out.substr(out.find("unix:"));
    bus_address = bus_address.substr(0, bus_address.find('\n'));
    for (const char* dir : {"run", "home", "data-home", "config", "cache"})
      std::filesystem::create_directories(work.path() / dir);
    ::chmod((work.path() / "run").c_str(), 0700);
    return true;
  }

  std::map<std::string, std::string> env(const std::filesystem::path& data, uint16_t port,
                                         std::map<std::string, std::string> more = {}) const {
    auto e = headless_node_env(data, port, free_port(), more);
    e["SIVO_HEADLESS"] = "0";
    e["DISPLAY"] = display;
    e["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    e["XDG_RUNTIME_DIR"] = (work.path() / "run").string();
    e["HOME"] = (work.path() / "home").string();
    e["XDG_DATA_HOME"] = (work.path() / "data-home").string();
    e["XDG_CONFIG_HOME"] = (work.path() / "config").string();
    e["XDG_CACHE_HOME"] = (work.path() / "cache").string();
    e["LIBGL_ALWAYS_SOFTWARE"] = "1";
    // Announces stay on loopback ports of this test (and are off unless the owner allows them).
    e["SIVO_LAN_ANNOUNCE_PORT"] = std::to_string(free_port());
    e["SIVO_LAN_ANNOUNCE_TARGET"] = "127.0.0.1:" + std::to_string(free_port());
    for (auto& [k, v] : more) e[k] = v;
    return e;
  }
};

}  // namespace sivo::e2e
