// Desktop and browser control speeds on a display of the bench's own (Xvfb): one key press through
// POST /system/input of the built binary beside the same press by xdotool alone (what the route
// adds: the checks, the own-window test, the audit row), one GET /system/screenshot, and one
// "read" of the node's long-lived browser helper once it is up. Figures only, never pass/fail.
//   sivo_computer_control_bench   (BENCH_ROUNDS: rounds per figure, default 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "browser/browser_session.h"
#include "core/private_temp.h"
#include "core/time.h"
#include "node_harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double p50(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace sivo::e2e;
  const int rounds = std::max(1, std::atoi(std::getenv("BENCH_ROUNDS") ? std::getenv("BENCH_ROUNDS") : "20"));
  TempDir work;
  NodeProcess xvfb({}, work.path(),
                   {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  std::string display;
  const std::regex number(R"((^|\n)(\d+)\n)");
  std::smatch m;
  if (!wait_until(
          [&] {
            const std::string out = xvfb.output() + "\n";
            if (!std::regex_search(out, m, number)) return false;
            display = ":" + m[2].str();
            return true;
          },
          20s)) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  std::filesystem::create_directories(work.path() / "no-displays");
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port, 0,
                                     {{"DISPLAY", display},
                                      {"HOME", (work.path() / "home").string()},
                                      {"SIVO_X11_SOCKET_DIR", (work.path() / "no-displays").string()}}),
                   work.path());
  if (!node.wait_for_line("Headless node running", 60s)) return 1;
  const std::string key = read_local_key(work.path() / "data");
  const std::vector<std::pair<std::string, std::string>> owner{{"x-sivo-local-key", key},
                                                               {"Content-Type", "application/json"}};
  std::vector<double> route, alone, shots;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    const auto r = http_send(port, "POST", "/system/input", owner, R"({"action":"key","keys":"shift"})", 30s);
    if (r && r->status == 200) route.push_back(ms(Clock::now() - t));
    t = Clock::now();
    command_output("DISPLAY=" + display + " xdotool key --clearmodifiers Shift_L");
    alone.push_back(ms(Clock::now() - t));
    t = Clock::now();
    const auto s = http_request(port, "GET", "/system/screenshot", owner, 60s);
    if (s && s->status == 200) shots.push_back(ms(Clock::now() - t));
  }
  std::printf("POST /system/input key   p50 %.1f ms (%zu rounds)\n", p50(route), route.size());
  std::printf("xdotool key alone        p50 %.1f ms\n", p50(alone));
  std::printf("GET /system/screenshot   p50 %.1f ms (%zu rounds)\n", p50(shots), shots.size());

  auto temp = sivo::ensure_private_temp_root(work.path() / "data");
  sivo::MapEnv env{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                   {"SIVO_BROWSER_HEADLESS", "1"},
                   {"SIVO_BROWSER_DISPOSABLE_PROFILE", "1"}};
  sivo::browser::BrowserSession session(sivo::browser::browser_session_settings(
      env, temp ? *temp : work.path(), std::filesystem::path(SIVO_SOURCE_DIR) / "node_modules"),
      sivo::SystemClock::instance());
  const auto first = Clock::now();
  if (!session.call("", json{{"op", "status"}})) {
    std::fprintf(stderr, "the browser helper did not start\n");
    return 1;
  }
  std::printf("browser helper start     %.1f ms\n", ms(Clock::now() - first));
  std::vector<double> reads;
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    if (session.call("", json{{"op", "read"}})) reads.push_back(ms(Clock::now() - t));
  }
  std::printf("browser helper read      p50 %.1f ms (%zu rounds)\n", p50(reads), reads.size());
  return 0;
}
