#include "desktop/desktop_control.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/log.h"
#include "core/text.h"

namespace sivo::desktop {

namespace fs = std::filesystem;

DesktopSettings desktop_settings(const Env& env, fs::path temp_root) {
  DesktopSettings s;
  if (auto dir = env::non_blank(env, "SIVO_X11_SOCKET_DIR")) s.x11_socket_dir = *dir;
  if (auto dirs = env::non_blank(env, "SIVO_DESKTOP_APPLICATION_DIRS")) {
    s.application_dirs.clear();
    std::string_view rest = *dirs;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string_view part = text::trim(rest.substr(0, colon));
      if (!part.empty()) s.application_dirs.emplace_back(std::string(part));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  s.probe_limit =
      std::chrono::milliseconds(env::clamped_int(env, "SIVO_DESKTOP_PROBE_TIMEOUT_MS", 15000, 500, 120000));
  s.temp_root = std::move(temp_root);
  s.own_pid = ::getpid();
  return s;
}

std::optional<std::pair<uint32_t, uint32_t>> read_two_numbers(std::string_view text) {
  std::vector<uint32_t> found;
  size_t i = 0;
  while (i < text.size() && found.size() < 2) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, value);
    if (ec == std::errc() && end == text.data() + j) found.push_back(value);
    i = j;
  }
  if (found.size() < 2 || found[0] == 0 || found[1] == 0) return std::nullopt;
  return std::pair{found[0], found[1]};
}

DesktopControl::DesktopControl(DesktopSettings settings, const Env& env, const Clock& clock)
    : settings_(std::move(settings)), env_(env), clock_(clock), programs_(env) {}

bool DesktopControl::has_program(std::string_view name) { return programs_.find(name).has_value(); }

std::string DesktopControl::session_display() {
  std::call_once(display_once_, [this] { display_ = choose_session_display(); });
  return display_;
}

std::string DesktopControl::choose_session_display() {
  const std::string own = env_.get("DISPLAY").value_or("");
  std::vector<std::string> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(settings_.x11_socket_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 2 || name[0] != 'X') continue;
    if (!std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    candidates.push_back(":" + name.substr(1));
  }
  std::sort(candidates.begin(), candidates.end());
  if (const auto xprop = programs_.find("xprop")) {
    for (const auto& candidate : candidates) {
      if (candidate == own) continue;
      ProcessSpec spec;
      spec.program = *xprop;
      spec.args = {"-root", "_NET_SUPPORTING_WM_CHECK"};
      spec.env = {{"DISPLAY", candidate}};
      spec.time_limit = settings_.probe_limit;
      spec.kill_grace = std::chrono::milliseconds(300);
      const auto run = run_process(spec);
      if (run && run->exit_code == 0 && run->out.find("window id") != std::string::npos) {
        log::out("[Desktop] driving the user's session display " + candidate + " (own display " + own +
                 " has no window manager)");
        return candidate;
      }
    }
  }
  if (!own.empty()) {
    log::out("[Desktop] no managed session display found - using own display " + own);
    return own;
  }
  return ":99";
}

Result<ProcessOutcome> DesktopControl::run_x11(std::string_view program, std::vector<std::string> args,
                                               std::optional<std::string> stdin_text,
                                               std::optional<std::chrono::milliseconds> limit) {
  const auto path = programs_.find(program);
  if (!path) return fail(std::string(program) + ": not found on this machine");
  ProcessSpec spec;
  spec.program = *path;
  spec.args = std::move(args);
  spec.env = {{"DISPLAY", session_display()}};
  spec.stdin_text = std::move(stdin_text);
  spec.time_limit = limit.value_or(settings_.probe_limit);
  spec.kill_grace = std::chrono::milliseconds(300);
  spec.stdout_cap = 64u << 20;  // a captured picture may come through stdout
  return run_process(spec);
}

ClickSpace DesktopControl::measure_click_space() {
  const auto now = clock_.steady_now();
  {
    std::lock_guard lock(mutex_);
    if (click_space_ && now - click_space_->second < std::chrono::seconds(30)) return click_space_->first;
  }
  ClickSpace space;
  const auto run = run_x11("xdotool", {"getdisplaygeometry"});
  if (run && run->exit_code == 0 && !run->timed_out) {
    if (const auto two = read_two_numbers(run->out)) {
      space.width = two->first;
      space.height = two->second;
      space.source = "xdotool getdisplaygeometry, the same space xdotool mousemove clicks in";
    }
  }
  if (!space.measured()) space.reason = "no display tool on this machine could report it";
  std::lock_guard lock(mutex_);
  click_space_ = std::pair{space, now};
  return space;
}

void DesktopControl::print_finding_once(const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    if (line == last_finding_) return;
    last_finding_ = line;
  }
  log::out(line);
}

std::optional<ActivatedWindow> DesktopControl::last_activated_window() const {
  std::lock_guard lock(mutex_);
  return last_activated_;
}

void DesktopControl::set_last_activated_window(ActivatedWindow window) {
  std::lock_guard lock(mutex_);
  last_activated_ = std::move(window);
}

std::optional<std::pair<uint32_t, uint32_t>> DesktopControl::last_picture_size() const {
  std::lock_guard lock(mutex_);
  return last_picture_;
}

void DesktopControl::set_last_picture_size(uint32_t width, uint32_t height) {
  std::lock_guard lock(mutex_);
  last_picture_ = std::pair{width, height};
}

}  // namespace sivo::desktop
