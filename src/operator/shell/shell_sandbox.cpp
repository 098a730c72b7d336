#include "operator/shell/shell_sandbox.h"

#include <sys/stat.h>

#include "core/log.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

void add(std::vector<std::string>& out, std::initializer_list<std::string> words) {
  out.insert(out.end(), words.begin(), words.end());
}

}  // namespace

const std::vector<std::string>& sandbox_hidden_home_entries() {
  static const std::vector<std::string> entries = {".ssh",
                                                   ".gnupg",
                                                   ".aws",
                                                   ".azure",
                                                   ".config/gcloud",
                                                   ".kube",
                                                   ".docker",
                                                   ".password-store",
                                                   ".electrum",
                                                   ".bitcoin",
                                                   ".ethereum",
                                                   ".local/share/keyrings",
                                                   ".mozilla",
                                                   ".config/google-chrome",
                                                   ".config/chromium",
                                                   ".config/BraveSoftware",
                                                   ".config/microsoft-edge",
                                                   ".git-credentials",
                                                   ".netrc",
                                                   ".npmrc",
                                                   ".pypirc",
                                                   ".pgpass",
                                                   ".bash_history",
                                                   ".zsh_history",
                                                   ".python_history"};
  return entries;
}

std::vector<std::string> sandbox_system_binds() {
  std::vector<std::string> a;
  add(a, {"--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"});
  for (const char* link : {"/bin", "/sbin", "/lib", "/lib64", "/lib32", "/libx32"}) {
    std::error_code ec;
    const auto st = fs::symlink_status(link, ec);
    if (ec || !fs::exists(st)) continue;
    if (fs::is_symlink(st)) {
      const auto target = fs::read_symlink(link, ec);
      if (!ec) add(a, {"--symlink", target.string(), link});
    } else if (fs::is_directory(st)) {
      add(a, {"--ro-bind", link, link});
    }
  }
  return a;
}

std::vector<std::string> sandbox_arguments(const SandboxLayout& l, const fs::path& chdir,
                                           const std::vector<std::string>& argv) {
  std::vector<std::string> a;
  add(a, {"--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc"});
  if (!l.share_network) a.push_back("--unshare-net");
  const auto system = sandbox_system_binds();
  a.insert(a.end(), system.begin(), system.end());
  add(a, {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  if (!l.home.empty() && is_real_dir(l.home)) add(a, {"--ro-bind", l.home.string(), l.home.string()});
  for (const auto& extra : l.read_only_extras)
    if (is_real_dir(extra)) add(a, {"--ro-bind", extra.string(), extra.string()});
  add(a,
      {l.read_only_working_root ? "--ro-bind" : "--bind", l.working_root.string(), l.working_root.string()});
  // The data folder disappears (also when the working root holds it); only the private
  // temporary root inside it comes back.
  if (!l.data_dir.empty() && is_real_dir(l.data_dir)) add(a, {"--tmpfs", l.data_dir.string()});
  add(a, {"--bind", l.temp_root.string(), l.temp_root.string()});
  // A read-only working root inside the temporary root (a worktree) stays read-only.
  if (l.read_only_working_root) add(a, {"--ro-bind", l.working_root.string(), l.working_root.string()});
  if (!l.home.empty()) {
    for (const auto& entry : sandbox_hidden_home_entries()) {
      const fs::path p = l.home / entry;
      std::error_code ec;
      const auto st = fs::symlink_status(p, ec);
      if (ec || !fs::exists(st)) continue;
      if (fs::is_directory(st)) {
        add(a, {"--tmpfs", p.string()});
      } else if (fs::is_regular_file(st)) {
        add(a, {"--ro-bind", "/dev/null", p.string()});
      }
    }
  }
  add(a, {"--chdir", chdir.string(), "--"});
  a.insert(a.end(), argv.begin(), argv.end());
  return a;
}

std::optional<fs::path> sandbox_account_home(const fs::path& temp_root, int64_t account_id) {
  const fs::path home = temp_root / ("sivo-home-" + std::to_string(account_id));
  std::error_code ec;
  fs::create_directories(home, ec);
  if (!is_real_dir(home)) return std::nullopt;
  ::chmod(home.c_str(), 0700);
  return home;
}

ShellSandbox::ShellSandbox(const Env& env, fs::path data_dir, fs::path home)
    : env_(env), data_dir_(std::move(data_dir)), home_(std::move(home)) {}

std::string ShellSandbox::unavailable_reason() {
  std::lock_guard lock(mutex_);
  return reason_;
}

bool ShellSandbox::probe_once(const SandboxLayout& layout) {
  if (usable_) return *usable_;
  ProcessSpec spec;
  spec.program = layout.bwrap;
  spec.args = sandbox_arguments(layout, layout.working_root, {"/usr/bin/true"});
  spec.allow_listed_env = true;
  spec.stdout_cap = 4096;
  spec.stderr_cap = 4096;
  spec.time_limit = std::chrono::seconds(10);
  const auto outcome = run_process(spec);
  usable_ = outcome && outcome->exit_code == 0 && !outcome->timed_out;
  if (!*usable_) {
    reason_ = "sandbox execution is unavailable";
    log::err("[Operator] bubblewrap cannot run here: " +
             (outcome ? std::string(text::trim(text::lossy_utf8(outcome->err))) : outcome.error().message));
  }
  return *usable_;
}

std::optional<SandboxLayout> ShellSandbox::layout_for(const fs::path& working_root, int64_t account_id,
                                                      bool share_network) {
  std::lock_guard lock(mutex_);
  if (usable_ && !*usable_) return std::nullopt;
  const auto bwrap = find_program("bwrap", env_);
  if (!bwrap) {
    reason_ = "sandbox execution is unavailable";
    return std::nullopt;
  }
  if (data_dir_.empty()) {
    reason_ = "sandbox execution is unavailable";
    return std::nullopt;
  }
  const auto temp_root = ensure_private_temp_root(data_dir_);
  if (!temp_root) {
    reason_ = "sandbox execution is unavailable";
    return std::nullopt;
  }
  const auto account_home = sandbox_account_home(*temp_root, account_id);
  if (!account_home) {
    reason_ = "sandbox execution is unavailable";
    return std::nullopt;
  }
  SandboxLayout layout{*bwrap, home_, data_dir_, *temp_root, working_root, *account_home, share_network};
  if (!probe_once(layout)) return std::nullopt;
  reason_.clear();
  return layout;
}

}  // namespace sivo::operator_
