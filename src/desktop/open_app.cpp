#include "desktop/open_app.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "core/process.h"
#include "core/spawn_args.h"
#include "core/text.h"
#include "core/whole_file.h"

namespace sivo::desktop {

namespace fs = std::filesystem;

OpenAppWaits open_app_waits(const Env& env) {
  OpenAppWaits w;
  w.after_launch = std::chrono::milliseconds(env::clamped_int(env, "SIVO_OPEN_APP_WAIT_MS", 1200, 0, 60000));
  w.window_retry = std::chrono::milliseconds(env::clamped_int(env, "SIVO_OPEN_APP_RETRY_MS", 600, 10, 60000));
  return w;
}

bool is_valid_app_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

std::string app_search_token(std::string_view name, bool last_among_equals) {
  const std::string lower = text::ascii_lower(name);
  std::string best;
  size_t start = 0;
  while (start <= lower.size()) {
    const size_t end = lower.find_first_of("-._", start);
    const std::string piece = lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (piece.size() >= 3 &&
        (piece.size() > best.size() || (last_among_equals && piece.size() == best.size())))
      best = piece;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return best.empty() ? lower : best;
}

std::vector<std::string> find_installed_applications(const std::vector<fs::path>& dirs,
                                                     std::string_view query) {
  const std::string trimmed(text::trim(query));
  const std::string needle = app_search_token(trimmed, false);
  std::set<std::string> names;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".desktop") continue;
      const std::string stem = it->path().stem().string();
      bool match = text::ascii_lower(stem).find(needle) != std::string::npos;
      if (!match) {
        const auto body = read_whole_file(it->path());
        for (const auto line : text::split_lines(body.value_or(""))) {
          for (std::string_view prefix : {"Name=", "GenericName="}) {
            if (line.starts_with(prefix) &&
                text::ascii_lower(line.substr(prefix.size())).find(needle) != std::string::npos)
              match = true;
          }
        }
      }
      if (match) names.insert(stem);
    }
  }
  return {names.begin(), names.end()};
}

std::optional<std::vector<std::string>> desktop_exec_argv(std::string_view exec) {
  std::vector<std::string> out;
  std::string current;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size()) {
        current += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) out.push_back(current);
      current.clear();
      in_word = false;
    } else if (c == '%' && i + 1 < exec.size()) {
      // Field codes stand for files or URLs the launcher was given: none here.
      if (exec[i + 1] == '%') current += '%', in_word = true;
      ++i;
    } else {
      current += c;
      in_word = true;
    }
  }
  if (quoted) return std::nullopt;
  if (in_word) out.push_back(current);
  if (out.empty()) return std::nullopt;
  return out;
}

Result<int> launch_detached(const std::vector<std::string>& argv, const std::string& display) {
  if (argv.empty()) return fail("nothing to start");
  const auto program = find_program(argv[0]);
  if (!program) return fail(argv[0] + " was not found on this machine");
  SpawnArgs args;
  if (auto built = args.build(*program, std::vector<std::string>(argv.begin() + 1, argv.end()),
                              {{"DISPLAY", display}}, true);
      !built)
    return fail(built.error().message);
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  int rc = set_child_isolation(attr, actions);
  short flags = 0;
  posix_spawnattr_getflags(&attr, &flags);
  // A session of its own: the application outlives the node and none of the node's group kills.
  flags = static_cast<short>((flags & ~POSIX_SPAWN_SETPGROUP) | POSIX_SPAWN_SETSID);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  for (int fd = 0; fd <= 2 && rc == 0; ++fd)
    rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, program->c_str(), &actions, &attr, args.argv(), args.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::string(std::strerror(rc)));
  // Reaped when it ends, so a closed application leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

std::optional<std::string> activate_app_window(DesktopControl& desktop, std::string_view name,
                                               const OpenAppWaits& waits, const std::string& entry_name) {
  const std::string token = app_search_token(name, true);
  // xdotool reads its name as a regular expression: the entry's title is matched as plain text.
  std::string title_pattern;
  for (char c : entry_name) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) title_pattern += '\\';
    title_pattern += c;
  }
  std::string id;
  const auto first_window = [&](std::vector<std::string> args) {
    const auto found = desktop.run_x11("xdotool", std::move(args));
    if (!found || found->exit_code != 0) return;
    const auto lines = text::split_lines(found->out);
    if (!lines.empty()) id = std::string(text::trim(lines.front()));
  };
  for (int attempt = 0; attempt < waits.window_attempts && id.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(waits.window_retry);
    first_window({"search", "--onlyvisible", "--class", token});
    if (id.empty() && !title_pattern.empty())
      first_window({"search", "--onlyvisible", "--name", "^" + title_pattern + "$"});
  }
  if (id.empty()) return std::nullopt;
  desktop.run_x11("xdotool", {"windowactivate", "--sync", id});
  desktop.set_last_activated_window({std::string(name), id});
  const auto title = desktop.run_x11("xdotool", {"getwindowname", id});
  const std::string t = title && title->exit_code == 0 ? std::string(text::trim(title->out)) : "";
  return t.empty() ? std::string(name) : t;
}

void ensure_input_focus(DesktopControl& desktop, const OpenAppWaits& waits) {
  const auto last = desktop.last_activated_window();
  if (!last) return;
  const auto info = desktop.run_x11("xwininfo", {"-id", last->window_id});
  if (info && !info->timed_out && info->exit_code == 0 && info->out.find("IsViewable") != std::string::npos) {
    (void)desktop.run_x11("xdotool", {"windowactivate", "--sync", last->window_id});
    return;
  }
  desktop.print_finding_once("[Input] the window Sivo opened (" + last->window_id +
                             ") is no longer on screen - looking for " + last->app + "'s current window");
  (void)activate_app_window(desktop, last->app, waits);
}

bool app_is_running(std::string_view name) {
  const std::string token = app_search_token(name, true);
  const std::string own = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == own) continue;
    const std::string comm = text::ascii_lower(text::trim(read_whole_file(it->path() / "comm").value_or("")));
    std::string cmdline = read_whole_file(it->path() / "cmdline").value_or("");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (comm.find(token) != std::string::npos || text::ascii_lower(cmdline).find(token) != std::string::npos)
      return true;
  }
  return false;
}

std::string run_open_app_tool(DesktopControl& desktop, std::string_view raw, const OpenAppWaits& waits) {
  const std::string name(text::trim(raw));
  const auto& dirs = desktop.settings().application_dirs;
  if (name.empty()) {
    const auto listed = find_installed_applications(dirs, "a");
    if (!listed.empty()) {
      std::string all;
      for (const auto& n : listed) all += (all.empty() ? "" : ", ") + n;
      return "Error: open_app requires a name - pass the plain name of an installed application, e.g. "
             "{\"name\": \"" +
             listed.front() + "\"}. Applications installed here include: " + all + ".";
    }
    return "Error: open_app requires a name - the plain name of an installed application, e.g. {\"name\": "
           "\"gnome-calculator\"}";
  }
  if (!is_valid_app_name(name))
    return "Error: open_app accepts a plain application name only (got " + text::quoted_escaped(name) + ")";
  // The application's own desktop entry says how it starts; otherwise the program of that name.
  std::vector<std::string> argv{name};
  std::string entry_name;
  for (const auto& dir : dirs) {
    const auto body = read_whole_file(dir / (name + ".desktop"));
    if (!body) continue;
    bool exec_seen = false;
    for (const auto line : text::split_lines(*body)) {
      if (line.starts_with("Name=") && entry_name.empty())
        entry_name = std::string(text::trim(line.substr(5)));
      if (!line.starts_with("Exec=") || exec_seen) continue;
      exec_seen = true;
      if (auto parsed = desktop_exec_argv(line.substr(5))) argv = std::move(*parsed);
    }
    break;
  }
  const auto launched = launch_detached(argv, desktop.session_display());
  const std::string pid = launched ? std::to_string(*launched) : "?";
  if (launched) {
    std::this_thread::sleep_for(waits.after_launch);
    if (const auto title = activate_app_window(desktop, name, waits, entry_name)) {
      return "OK — launched " + name + " (pid " + pid + ") and brought its window \"" + *title +
             "\" to the front; it now has keyboard focus, so computer_type/computer_key go to it. Take a "
             "screenshot "
             "to see it before typing.";
    }
    if (app_is_running(name)) {
      return "Launched " + name + " (pid " + pid +
             ") and the process is running, but no window appeared yet — wait a moment and take a screenshot "
             "before "
             "typing, because keystrokes would go to whatever else has focus.";
    }
  }
  const auto matches = find_installed_applications(dirs, name);
  if (!matches.empty()) {
    std::string all;
    for (const auto& n : matches) all += (all.empty() ? "" : ", ") + n;
    return name + " does not appear to be installed (launched pid " + pid +
           ", nothing kept running). Installed applications that match: " + all +
           ". Call open_app again with one of THOSE names.";
  }
  return "Launched " + name + " (pid " + pid +
         ") but could not verify it is still running — it may have exited immediately, and no installed "
         "application "
         "matches that name. Check with visible_desktop_state.";
}

std::string open_url_in_browser(DesktopControl& desktop, const std::string& url) {
  if (launch_detached({"xdg-open", url}, desktop.session_display()))
    return "Opened " + url + " in the browser";
  return "Error: could not open browser for " + url;
}

}  // namespace sivo::desktop
