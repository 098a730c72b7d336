// A display of a test's own for desktop-control tests: Xvfb started with -displayfd, optionally
// openbox as its window manager, and the helper windows a test puts on it (an xev event sink that
// reports the keys it receives, xmessage dialogs). Everything ends with the fixture.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "node_harness.h"

namespace sivo::e2e {

using namespace std::chrono_literals;

// How long a start-up of the display's parts may take: each wait ends as soon as its part is up
// (the display's socket taking a connection, the window manager's root property, a window mapped)
// or its process has ended, so the limit only matters on a machine loaded far past its cores and
// costs nothing when the parts come up quickly.
inline constexpr std::chrono::seconds kDesktopStartLimit{120};

// Whether the display server of `display` (":N") takes a connection on its local socket, the
// one in /tmp/.X11-unix or its abstract twin (a server that could not write the folder listens
// only there).
inline bool x_socket_answers(const std::string& display) {
  const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
  for (const bool abstract : {false, true}) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t start = abstract ? 1 : 0;
    if (start + path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path + start, path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + start + path.size() + (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
    ::close(fd);
    if (answered) return true;
  }
  return false;
}

// Whether `process` has ended (it is reaped, and its output read to the end).
inline bool process_ended(NodeProcess& process) { return process.wait_exit(1ms).has_value(); }

// Starts Xvfb with `args` after its -displayfd, -screen and -noreset options and waits for the display
// number it picked (":N") and its socket to take a connection. Two servers starting at once can
// reach for the same number, and the one that loses the listening socket exits with "Fatal server
// error": that start is tried again, up to four times. Empty when no server came up within `limit`
// of an attempt, or the server ended for another reason.
inline std::string start_test_xvfb(const std::filesystem::path& work, std::unique_ptr<NodeProcess>& xvfb,
                                   const std::string& size, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
  const std::regex number(R"((^|\n)(\d+)\n)");
  for (int attempt = 0; attempt < 4; ++attempt) {
    // -noreset: a server whose last client leaves resets and refuses connections meanwhile, so a
    // check that comes and goes (xprop, xdotool) before the window manager has connected would
    // make the window manager's own connection fail.
    std::vector<std::string> argv{"Xvfb", "-displayfd", "1",   "-screen", "0",
                                  size,   "-nolisten",  "tcp", "-noreset"};
    argv.insert(argv.end(), args.begin(), args.end());
    xvfb = std::make_unique<NodeProcess>(std::map<std::string, std::string>{}, work, argv);
    std::string display;
    bool ended = false;
    const bool up = wait_until(
        [&] {
          const std::string out = xvfb->output() + "\n";
          std::smatch m;
          if (display.empty() && std::regex_search(out, m, number)) display = ":" + m[2].str();
          if (!display.empty() && x_socket_answers(display)) return true;
          ended = process_ended(*xvfb);
          return ended;
        },
        limit);
    if (up && !ended) return display;
    const bool lost_number = ended && xvfb->output().find("Fatal server error") != std::string::npos;
    std::cerr << "Xvfb " << (ended ? "ended" : "did not come up") << " (attempt " << attempt + 1 << "):\n"
              << xvfb->output() << std::endl;
    if (!lost_number) return {};
  }
  return {};
}

struct XDisplay {
  TempDir work;
  std::unique_ptr<NodeProcess> xvfb;
  std::unique_ptr<NodeProcess> window_manager;
  std::vector<std::unique_ptr<NodeProcess>> clients;
  std::string display;

  // `black_root`: the root window is plain black (Xvfb -br), as a compositing desktop's root
  // capture comes out.
  bool start(const std::string& size = "1400x1000x24", bool black_root = false) {
    display = start_test_xvfb(work.path(), xvfb, size, black_root ? std::vector<std::string>{"-br"}
                                                                 : std::vector<std::string>{},
                              kDesktopStartLimit);
    return !display.empty();
  }

  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", display}, {"HOME", work.path().string()}};
  }

  // openbox, up once it has set the root's window-manager property; false at once when it ended
  // before that (its output tells why).
  bool start_openbox() {
    window_manager = std::make_unique<NodeProcess>(env(), work.path(),
                                                   std::vector<std::string>{"openbox", "--sm-disable"});
    bool ended = false;
    const bool up = wait_until(
        [&] {
          if (command_output("DISPLAY=" + display + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                  .find("window id") != std::string::npos)
            return true;
          ended = process_ended(*window_manager);
          return ended;
        },
        kDesktopStartLimit);
    if (up && !ended) return true;
    std::cerr << "openbox " << (ended ? "ended" : "did not come up") << " on " << display << ":\n"
              << window_manager->output() << std::endl;
    return false;
  }

  NodeProcess& run(const std::vector<std::string>& command) {
    clients.push_back(std::make_unique<NodeProcess>(env(), work.path(), command));
    return *clients.back();
  }

  // Waits until a visible window whose name matches `name` is mapped; its id.
  std::string wait_for_window(const std::string& name, std::chrono::milliseconds limit = kDesktopStartLimit) {
    std::string id;
    wait_until(
        [&] {
          const std::string out =
              command_output("DISPLAY=" + display + " xdotool search --onlyvisible --name " +
                             shell_quoted(name) + " 2>/dev/null");
          id = out.substr(0, out.find('\n'));
          return !id.empty();
        },
        limit);
    return id;
  }
};

}  // namespace sivo::e2e
