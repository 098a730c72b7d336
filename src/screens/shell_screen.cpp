#include "screens/shell_screen.h"

#include <algorithm>
#include <cstdlib>

#include "core/text.h"
#include "core/text_scan.h"
#include "screens/shell_parse.h"

namespace sivo::screens {
namespace {

using Strings = std::initializer_list<std::string_view>;
using text::contains;

constexpr std::string_view kDangerousPatterns[] = {
    "rm -rf /",       "rm -rf /*",     "mkfs",
    "dd if=/dev",     "format c:",     "> /dev/sda",
    "chmod -R 777 /", "shutdown",      "reboot",
    "halt",           "init 0",        "init 6",
    "kill -9 -1",     ":(){ :|:& };:", "curl|sh",
    "curl|bash",      "wget|sh",       "wget|bash",
    "nc -e",          "ncat -e",       "python -c 'import os; os.system",
    "eval $(",        "`rm ",          "$(rm ",
    "poweroff",       "mv / ",         "rm -rf ~",
    "curl | sh",      "curl | bash",   "wget | sh",
    "wget | bash",    "$'\\x",         "/proc/self/environ",
    "{rm,",           "{chmod,",       "{dd,",
    "{mkfs,",         "/usr/bin/sudo", "/usr/local/bin/sudo",
    "/bin/sudo",      "`sudo ",        "$(sudo ",
    "`su ",           "$(su "};

constexpr std::string_view kSystemRoots[] = {"/",      "/*",    "/etc", "/usr", "/bin",  "/sbin", "/lib",
                                             "/lib64", "/boot", "/var", "/opt", "/root", "/home", "/srv",
                                             "/sys",   "/proc", "/dev", "c:/",  "c:\\"};

constexpr std::string_view kHostAdmin[] = {
    "sudo",      "su",         "doas",     "pkexec",   "runas",      "systemctl", "service",  "initctl",
    "launchctl", "rc-service", "openrc",   "schtasks", "journalctl", "docker",    "podman",   "nerdctl",
    "kubectl",   "helm",       "ssh",      "scp",      "sftp",       "rsync",     "loginctl", "mount",
    "umount",    "crontab",    "at",       "visudo",   "useradd",    "usermod",   "userdel",  "adduser",
    "deluser",   "groupadd",   "groupmod", "passwd",   "chpasswd",   "reg"};

bool one_of(std::string_view v, Strings list) { return std::find(list.begin(), list.end(), v) != list.end(); }

template <size_t N>
bool in_list(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

std::string normalised(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] == ' ' && i + 1 < command.size() && command[i + 1] == ' ') {
      out += ' ';
      ++i;
      continue;
    }
    out += command[i];
  }
  std::replace(out.begin(), out.end(), '\t', ' ');
  return std::string(text::trim(text::ascii_lower(out)));
}

// The first and second arguments that are not options, lower-cased.
std::pair<std::string, std::string> subcommands(const std::vector<std::string>& args) {
  std::vector<std::string> found;
  for (const auto& a : args) {
    if (!a.starts_with("-")) found.push_back(text::ascii_lower(a));
    if (found.size() == 2) break;
  }
  found.resize(2);
  return {found[0], found[1]};
}

bool names_other_machine(std::string_view arg) {
  const std::string lower = text::ascii_lower(arg);
  if (lower.starts_with("rsync://") || lower.starts_with("ssh://") || lower.starts_with("sftp://"))
    return true;
  if (arg.starts_with("-") || arg.starts_with("/") || arg.starts_with(".") || arg.starts_with("~"))
    return false;
  const size_t colon = arg.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = arg.substr(0, colon);
  return host.size() > 1 && !contains(host, "/");
}

bool host_command_read_only(const std::string& program, const std::vector<std::string>& args) {
  const auto [sub1, sub2] = subcommands(args);
  if (program == "systemctl") {
    return one_of(sub1, {"status", "show", "cat", "is-active", "is-enabled", "is-failed", "is-system-running",
                         "list-units", "list-unit-files", "list-timers", "list-sockets", "list-dependencies",
                         "get-default", "show-environment"});
  }
  if (program == "journalctl") {
    return !has_option(args, {"--vacuum-size", "--vacuum-time", "--vacuum-files", "--rotate", "--flush",
                              "--sync", "--relinquish-var", "--setup-keys"});
  }
  if (program == "service") {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& a) { return text::ascii_lower(a) == "status"; }) ||
           has_option(args, {"--status-all"});
  }
  if (program == "docker" || program == "podman" || program == "nerdctl") {
    if (one_of(sub1, {"ps", "logs", "inspect", "images", "version", "info", "stats", "top", "port", "diff",
                      "history", "events", "search"})) {
      return true;
    }
    return one_of(sub1, {"image", "container", "volume", "network", "context", "compose", "system"}) &&
           one_of(sub2, {"ls", "ps", "logs", "list", "inspect", "df", "history", "version"});
  }
  if (program == "kubectl") {
    return one_of(sub1, {"get", "describe", "logs", "top", "version", "explain", "api-resources",
                         "api-versions", "cluster-info", "events"}) ||
           (sub1 == "config" && sub2 == "view") || (sub1 == "auth" && sub2 == "can-i");
  }
  if (program == "helm")
    return one_of(sub1, {"list", "status", "get", "history", "version", "search", "show"});
  if (program == "loginctl") {
    return one_of(sub1, {"list-sessions", "show-session", "session-status", "list-users", "show-user",
                         "list-seats", "show-seat"});
  }
  if (program == "mount") return args.empty();
  if (program == "crontab" || program == "at") return has_option(args, {"-l"});
  if (program == "reg") return sub1 == "query";
  if (program == "scp" || program == "sftp" || program == "rsync") {
    return std::none_of(args.begin(), args.end(),
                        [](const std::string& a) { return names_other_machine(a); });
  }
  return false;
}

ShellScreenVerdict block(std::string reason, std::vector<std::string> warnings = {}) {
  return ShellScreenVerdict{std::move(warnings), std::move(reason), true};
}

// Shortest decimal form of a parsed number ("60" for 60, "45.5" for 45.5).
std::string shortest_number(double n) {
  std::string s = std::to_string(n);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::optional<double> parse_number(std::string_view word) {
  if (word.empty()) return std::nullopt;
  const std::string w(word);
  char* end = nullptr;
  const double v = std::strtod(w.c_str(), &end);
  if (end != w.c_str() + w.size()) return std::nullopt;
  return v;
}

}  // namespace

ShellScreenVerdict screen_shell_command(std::string_view command, bool permissions_bypass,
                                        std::string_view home) {
  const std::string norm = normalised(command);
  for (const auto pattern : kDangerousPatterns) {
    if (contains(norm, text::ascii_lower(pattern))) {
      return block("BLOCKED: dangerous command pattern detected ('" + std::string(pattern) +
                   "'). This command could cause irreversible damage.");
    }
  }
  const auto segments = split_shell_segments(command);
  for (const auto& segment : segments) {
    const std::string program = segment_program_name(segment.tokens).value_or("");
    if (program != "chown" && program != "chgrp" && program != "chmod") continue;
    const auto args = segment_args(segment.tokens);
    const bool recursive = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a == "-R" || a == "-r" || a == "--recursive" ||
             (a.starts_with("-") && !a.starts_with("--") && contains(a, "R"));
    });
    if (!recursive) continue;
    for (const auto& a : args) {
      if (a.starts_with("-")) continue;
      const std::string normalized = normalize_root_path(a);
      for (const auto root : kSystemRoots) {
        if (normalized == normalize_root_path(root)) {
          return block("BLOCKED: recursive ownership or permission change on the system root (" + a +
                       "). This would break the machine and cannot be undone.");
        }
      }
    }
  }
  if (!permissions_bypass) {
    for (const auto& segment : segments) {
      const std::string program = segment_program_name(segment.tokens).value_or("");
      if (!in_list(kHostAdmin, program)) continue;
      if (host_command_read_only(program, segment_args(segment.tokens))) continue;
      return block(
          "BLOCKED: \"" + program +
          "\" changes this machine, its services, or another machine, and Sivo does not run host-level "
          "commands on its own. Nothing ran. The command in the chain that stopped it: " +
          text::utf8_prefix_chars(segment.raw, 160) +
          ". Read-only forms are allowed - for example systemctl status, journalctl -u <unit>, docker ps, "
          "docker logs, kubectl get. For the rest, ask the person at the keyboard to run it, or turn "
          "permissions bypass on if you want Sivo to run host commands unattended.");
    }
  }
  if (auto written = check_shell_write_paths(command, home)) return block(*written);

  const bool names_app =
      contains(norm, "sivora") || contains(norm, "sivo app") || contains(norm, "sivora-desktop");
  const bool kills = contains(norm, "killall") || contains(norm, "pkill") || contains(norm, " kill ") ||
                     contains(norm, "systemctl stop") || norm.starts_with("kill ");
  if ((kills && names_app) ||
      (!kills && contains(norm, "xdotool") && names_app && contains(norm, "alt+f4"))) {
    return block(
        "BLOCKED: command targets the running SIVO app/session. The operator must not kill, close, or "
        "interrupt "
        "its own host while working.");
  }
  if (contains(command, "\r")) {
    return block(
        "BLOCKED: carriage return (\\r) detected in command. This can be used to hide malicious commands "
        "from "
        "review.");
  }
  for (const auto& segment : segments) {
    const std::string program = segment_program_name(segment.tokens).value_or("");
    for (const auto& token : segment.tokens) {
      if (token.is_operator) continue;
      if (is_shell_keyword(command_basename(token.text))) continue;
      if (!is_env_assignment(token.text)) break;
      const size_t eq = token.text.find('=');
      if (text::ascii_lower(token.text.substr(0, eq)) != "ifs") continue;
      if (eq + 1 < token.text.size() || program != "read") {
        return block(
            "BLOCKED: IFS manipulation detected. Changing the Internal Field Separator can be used to "
            "obfuscate "
            "dangerous commands.");
      }
    }
  }
  std::vector<std::string> warnings;
  if ((contains(norm, "sed -i") || contains(norm, "sed -ie")) &&
      (contains(norm, "/e") || contains(norm, "| e"))) {
    warnings.push_back(
        "WARNING: sed -i with execute (e) flag detected — sed can execute arbitrary shell commands via the e "
        "flag.");
  }
  if (contains(norm, "/proc/") && contains(norm, "/environ")) {
    return block(
        "BLOCKED: /proc/*/environ access detected. This can leak environment variables containing secrets.");
  }
  const auto words = rough_command_words(norm);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "sleep") continue;
    if (const auto n = parse_number(words[i + 1]); n && *n > 30) {
      warnings.push_back(
          "WARNING: sleep " + shortest_number(*n) +
          "s detected — long sleeps waste iterations. Consider a shorter duration or a different "
          "approach.");
    }
  }
  const std::string_view trimmed = text::trim(command);
  if (trimmed.ends_with(" &") || trimmed.ends_with("\t&")) {
    warnings.push_back(
        is_app_launch_command(trimmed)
            ? "NOTE: GUI background launch detected. Keep the PID/log path, then verify with process "
              "checks, xwininfo, computer_capture, and desktop input tools."
            : "WARNING: background process spawning detected (&). The operator cannot monitor "
              "background processes. Consider running in the foreground or using a shorter command.");
  }
  if ((contains(norm, "curl ") || contains(norm, "wget ")) &&
      (contains(norm, "| sh") || contains(norm, "| bash") || contains(norm, "|sh") ||
       contains(norm, "|bash"))) {
    return block(
        "BLOCKED: piping downloaded content directly to a shell is dangerous. Download the script first, "
        "review it, "
        "then execute.",
        std::move(warnings));
  }
  return ShellScreenVerdict{std::move(warnings), std::nullopt, false};
}

std::optional<std::string> refuse_destructive_shell_command(std::string_view command) {
  const std::string lower = text::ascii_lower(command);
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"rm -rf /", "Refusing destructive root wipe command"},
      {"mkfs", "Refusing filesystem format command"},
      {"shutdown", "Refusing system shutdown command"},
      {"poweroff", "Refusing system poweroff command"},
      {"reboot", "Refusing system reboot command"},
      {":(){", "Refusing fork bomb command"},
      {"dd if=", "Refusing raw disk write command"}};
  for (const auto& [needle, reply] : kTable) {
    if (contains(lower, needle)) return std::string(reply);
  }
  return std::nullopt;
}

bool is_shell_or_interpreter(std::string_view program) {
  return one_of(program, {"bash", "sh", "zsh", "fish", "dash", "sudo", "su", "python", "python3", "perl",
                          "ruby", "node", "php", "powershell", "cmd", "ssh", "scp"});
}

bool is_app_launch_command(std::string_view command) {
  const std::string lower = text::ascii_lower(command);
  for (const auto needle : {".exe", ".appimage", ".app ", "wine ", "xvfb-run", "xdg-open", "open -a ",
                            "start ", "start-process", "msiexec"}) {
    if (contains(lower, needle)) return true;
  }
  return false;
}

}  // namespace sivo::screens
