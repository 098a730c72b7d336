// A display of a test's own for desktop-control tests: Xvfb started with -displayfd, optionally
// openbox as its window manager, and the helper windows a test puts on it (an xev event sink that
// reports the keys it receives, xmessage dialogs). Everything ends with the fixture.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "node_harness.h"

namespace sivo::e2e {

using namespace std::chrono_literals;

// How long a start-up of the display's parts may take: each wait ends as soon as its part is up
// (the display number printed, the window manager's root property, a window mapped), so a
// generous limit only matters on a machine loaded far past its cores.
inline constexpr std::chrono::seconds kDesktopStartLimit{45};

// Starts Xvfb with `args` after its -displayfd and -screen options and waits for the display
// number it picked (":N"). Two servers starting at once can reach for the same number, and the
// one that loses the listening socket exits with "Fatal server error": that start is tried again,
// up to four times. Empty when no server came up within `limit` of an attempt.
inline std::string start_test_xvfb(const std::filesystem::path& work, std::unique_ptr<NodeProcess>& xvfb,
                                   const std::string& size, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
  const std::regex number(R"((^|\n)(\d+)\n)");
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<std::string> argv{"Xvfb", "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp"};
    argv.insert(argv.end(), args.begin(), args.end());
    xvfb = std::make_unique<NodeProcess>(std::map<std::string, std::string>{}, work, argv);
    std::string display;
    bool failed = false;
    wait_until(
        [&] {
          const std::string out = xvfb->output() + "\n";
          std::smatch m;
          if (std::regex_search(out, m, number)) {
            display = ":" + m[2].str();
            return true;
          }
          failed = out.find("Fatal server error") != std::string::npos;
          return failed;
        },
        limit);
    if (!display.empty()) return display;
    if (!failed) return {};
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

  // openbox, up once it has set the root's window-manager property.
  bool start_openbox() {
    window_manager = std::make_unique<NodeProcess>(env(), work.path(),
                                                   std::vector<std::string>{"openbox", "--sm-disable"});
    return wait_until(
        [&] {
          return command_output("DISPLAY=" + display + " xprop -root _NET_SUPPORTING_WM_CHECK")
                     .find("window id") != std::string::npos;
        },
        kDesktopStartLimit);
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
