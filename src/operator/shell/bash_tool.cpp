#include "operator/shell/bash_tool.h"

#include "core/text.h"
#include "operator/shell/shell_runner.h"
#include "operator/shell/win_paths.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHostPrefixes[] = {"sudo ",     "systemctl ", "service ", "journalctl ", "docker ",
                                              "podman ",   "kubectl ",   "ssh ",     "scp ",        "rsync ",
                                              "loginctl ", "mount ",     "umount "};

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_git_command(std::string_view command) {
  const std::string_view t = text::trim(command);
  return t == "git" || t.starts_with("git ") || t.starts_with("git\t");
}

}  // namespace

bool has_cargo_word(std::string_view command) {
  size_t i = 0;
  while (i < command.size()) {
    const auto sep = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == '(' || c == ')' ||
             c == ';' || c == '|';
    };
    while (i < command.size() && sep(command[i])) ++i;
    const size_t start = i;
    while (i < command.size() && !sep(command[i])) ++i;
    if (command.substr(start, i - start) == "cargo") return true;
  }
  return false;
}

fs::path default_bash_folder(std::string_view command, const Env& env) {
  fs::path base;
  std::error_code ec;
  const fs::path current = fs::current_path(ec);
  if (!ec && !current.empty() && current != "/") {
    base = current;
  } else if (const auto home = env::non_blank(env, "HOME"); home && is_dir(*home)) {
    base = *home;
  } else {
    base = "/tmp";
  }
  if (is_git_command(command)) {
    for (fs::path p = base; !p.empty(); p = p.parent_path()) {
      if (fs::exists(p / ".git", ec)) return p;
      if (p == p.root_path()) break;
    }
  }
  return base;
}

std::string run_bash_tool(sandbox::ShellSandbox& sandbox, const BashToolRequest& r, const Env& env) {
  const std::string command(text::trim(rewrite_windows_paths(r.command)));
  if (command.empty()) return std::string(kEmptyBashCommandText);
  const std::string written = r.written.empty() ? command : std::string(text::trim(r.written));
  const std::string lower = text::ascii_lower(written);
  for (const auto prefix : kHostPrefixes) {
    if (lower.starts_with(prefix)) {
      return bash_refusal_text(written, "host-level command requires explicit approval and is not auto-run");
    }
  }
  const fs::path folder = r.working_dir ? *r.working_dir : default_bash_folder(command, env);
  const fs::path root = r.working_root.empty() ? folder : r.working_root;
  auto layout = sandbox.layout_for(root, r.account_id, r.network);
  if (!layout) return bash_refusal_text(written, sandbox.unavailable_reason());
  layout->read_only_working_root = r.read_only;
  layout->writable_extras = r.writable_extras;
  ShellRunRequest run{command, folder, r.timeout, r.cancel, *layout, r.verified, r.recipe_hints};
  return run_shell_command(run);
}

}  // namespace sivo::operator_
