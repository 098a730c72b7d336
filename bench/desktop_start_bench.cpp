// Starts sivora-desktop on an empty data folder, on a display and a session bus of its own (Xvfb,
// dbus-daemon), and reports as one JSON line, median of the rounds: the time from process start
// to the window's first pixels on the screen, to the page's first paint (its loading mark), to
// the page drawn in full (the screen sampled every 25 ms until it holds more than 40 colours) and
// to signed in (the page listed the conversations with the owner's token); the resident memory
// of the window process and of WebKit's processes under it once both are reached, and the
// processor time each used until then; and "/index.html" as the window's server answers it.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_session.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kRounds = 3;

// Distinct colours of a grid of samples over the screen's middle band (where the page's loading
// mark and then its welcome stand), read small so that sampling holds the display server back
// little.
int screen_colours(GdkDisplay* display) {
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  const int width = gdk_window_get_width(root), height = 300;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 250, width, height);
  if (!shot) return 0;
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  std::set<unsigned> colours;
  for (int y = 0; y < height; y += 3)
    for (int x = 0; x < width; x += 3) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2]);
    }
  g_object_unref(shot);
  return static_cast<int>(colours.size());
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Every process below `root` (WebKit's web and network processes under the window).
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent_of.emplace_back(std::stoi(name), ppid);
  }
  std::vector<pid_t> found{root};
  for (size_t i = 0; i < found.size(); ++i)
    for (auto [pid, ppid] : parent_of)
      if (ppid == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

// User plus system time of one process so far, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  if (fields.size() < 13) return 0;  // utime and stime are the 12th and 13th after the name
  return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sivo::e2e;
  // NAME=value arguments are added to the window's environment (to compare renderer settings).
  std::map<std::string, std::string> extra;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (const auto eq = arg.find('='); eq != std::string::npos) extra[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  std::vector<double> shown_ms, first_paint_ms, paint_ms, signed_in_ms, window_mb, webkit_mb, window_cpu_ms,
      webkit_cpu_ms, index_us;
  for (int round = 0; round < kRounds; ++round) {
    DesktopSession session;
    if (!session.start()) {
      std::fprintf(stderr, "no Xvfb or dbus-daemon (scripts/setup installs them)\n");
      return 1;
    }
    GdkDisplay* display = gdk_display_open(session.display.c_str());
    if (!display) return 1;
    const auto data = session.work.path() / "data";
    const uint16_t port = free_port();
    const auto t0 = Steady::now();
    NodeProcess desktop(session.env(data, port, extra), session.work.path(), {SIVO_DESKTOP_BINARY});
    // One loop watches both: the screen every 25 ms until it is drawn, the output until signed in.
    // The window's first pixels are its empty white view on the black screen (2 colours); the
    // page's first paint is its loading mark (a few more); then the page is drawn in full.
    double shown = -1, first_paint = -1, painted = -1, in_ms = -1;
    const std::regex listed(R"(GET /api/conversations\S* 200)");
    while ((painted < 0 || in_ms < 0) && Steady::now() - t0 < 90s) {
      const double now = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
      if (painted < 0) {
        const int colours = screen_colours(display);
        if (shown < 0 && colours > 1) shown = now;
        if (first_paint < 0 && colours > 2) first_paint = now;
        if (colours > 40) painted = now;
      }
      if (in_ms < 0 && std::regex_search(desktop.output(), listed)) in_ms = now;
      std::this_thread::sleep_for(25ms);
    }
    const bool signed_in = in_ms >= 0;
    gdk_display_close(display);
    if (painted < 0 || !signed_in) {
      std::fprintf(stderr, "round %d: painted=%.0f signed_in=%d\n%s\n", round, painted, signed_in,
                   desktop.output().c_str());
      return 1;
    }
    long children = 0;
    double children_cpu = 0;
    for (pid_t pid : descendants(desktop.pid())) {
      children += rss_kb(pid);
      children_cpu += cpu_ms(pid);
    }
    shown_ms.push_back(shown);
    first_paint_ms.push_back(first_paint);
    // The page's own file as the window's server answers it (a fresh loopback connection each).
    for (int i = 0; i < 50; ++i) {
      const auto t = Steady::now();
      const auto page = http_get(port, "/index.html");
      if (page && page->status == 200 && !page->body.empty())
        index_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t).count());
    }
    paint_ms.push_back(painted);
    signed_in_ms.push_back(in_ms);
    window_mb.push_back(double(rss_kb(desktop.pid())) / 1024.0);
    webkit_mb.push_back(double(children) / 1024.0);
    window_cpu_ms.push_back(cpu_ms(desktop.pid()));
    webkit_cpu_ms.push_back(children_cpu);
  }
  std::printf(
      "{\"bench\":\"desktop_start\",\"rounds\":%d,\"window_shown_median_ms\":%.0f,\"first_paint_median_ms\":%"
      ".0f,\"page_drawn_median_ms\":%.0f,\"page_drawn_min_ms\":%.0f,"
      "\"signed_in_median_ms\":%.0f,\"window_rss_median_mb\":%.1f,\"webkit_processes_rss_median_mb\":%.1f,"
      "\"window_cpu_median_ms\":%.0f,\"webkit_processes_cpu_median_ms\":%.0f,"
      "\"index_html_from_server_median_us\":%.0f}\n",
      kRounds, median(shown_ms), median(first_paint_ms), median(paint_ms),
      *std::min_element(paint_ms.begin(), paint_ms.end()), median(signed_in_ms), median(window_mb),
      median(webkit_mb), median(window_cpu_ms), median(webkit_cpu_ms),
      index_us.empty() ? -1.0 : median(index_us));
  return 0;
}
