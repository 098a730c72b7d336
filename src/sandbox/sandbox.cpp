#include "sandbox/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "core/log.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"
#include "sandbox/bwrap_args.h"

namespace sivo::sandbox {
namespace {

namespace fs = std::filesystem;

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

bool lies_within(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  const fs::path rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// Every user of the machine may read it (a folder: read and enter it).
bool readable_by_all(const fs::file_status& st) {
  const fs::perms p = st.permissions();
  const bool read = (p & fs::perms::others_read) != fs::perms::none;
  if (fs::is_directory(st)) return read && (p & fs::perms::others_exec) != fs::perms::none;
  return read;
}

// Hides what inside the bound folder not every user may read: the sandbox user is the owner of
// root's files when the node runs as root, so the file modes alone would not keep it out.
void hide_private_descendants(BwrapArgs& out, const fs::path& folder) {
  constexpr size_t kMostEntries = 8192;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  size_t seen = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > kMostEntries) break;
    std::error_code st_ec;
    const auto st = it->symlink_status(st_ec);
    // A link resolves inside the sandbox, where only what is bound can be reached.
    if (st_ec || fs::is_symlink(st) || readable_by_all(st)) continue;
    if (fs::is_directory(st)) {
      out.tmpfs(it->path());
      it.disable_recursion_pending();
    } else {
      out.hide_file(it->path());
    }
  }
}

void write_if_different(const fs::path& file, const std::string& content) {
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (now == content) return;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace

SandboxIdentity sandbox_identity() {
  SandboxIdentity id;
  if (const uid_t uid = ::getuid(); uid != 0) id.uid = uid;
  if (const gid_t gid = ::getgid(); gid != 0) id.gid = gid;
  return id;
}

std::vector<std::string> sandbox_identity_arguments() {
  const SandboxIdentity id = sandbox_identity();
  return BwrapArgs().unprivileged_user(id.uid, id.gid).words();
}

const std::vector<std::string>& sandbox_hidden_home_entries() {
  static const std::vector<std::string> entries = {".ssh",
                                                   ".gnupg",
                                                   ".aws",
                                                   ".azure",
                                                   ".config/gcloud",
                                                   ".config/gh",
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
                                                   ".cargo/credentials",
                                                   ".cargo/credentials.toml",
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

const std::vector<std::string>& sandbox_etc_entries() {
  static const std::vector<std::string> entries = {"alternatives",
                                                   "bash.bashrc",
                                                   "ca-certificates",
                                                   "ca-certificates.conf",
                                                   "chromium",
                                                   "chromium.d",
                                                   "crypto-policies",
                                                   "debian_version",
                                                   "environment",
                                                   "fonts",
                                                   "gai.conf",
                                                   "gitconfig",
                                                   "gnutls",
                                                   "host.conf",
                                                   "hostname",
                                                   "hosts",
                                                   "inputrc",
                                                   "ld.so.cache",
                                                   "ld.so.conf",
                                                   "ld.so.conf.d",
                                                   "locale.alias",
                                                   "locale.conf",
                                                   "localtime",
                                                   "magic",
                                                   "magic.mime",
                                                   "mime.types",
                                                   "networks",
                                                   "npmrc",
                                                   "nsswitch.conf",
                                                   "os-release",
                                                   "perl",
                                                   "pip.conf",
                                                   "pki",
                                                   "profile",
                                                   "profile.d",
                                                   "protocols",
                                                   "python3",
                                                   "resolv.conf",
                                                   "services",
                                                   "shells",
                                                   "ssl",
                                                   "terminfo",
                                                   "timezone",
                                                   "wgetrc",
                                                   "xdg"};
  return entries;
}

std::vector<std::string> sandbox_system_binds() {
  BwrapArgs a;
  a.ro_bind("/usr", "/usr");
  for (const char* link : {"/bin", "/sbin", "/lib", "/lib64", "/lib32", "/libx32"}) {
    std::error_code ec;
    const auto st = fs::symlink_status(link, ec);
    if (ec || !fs::exists(st)) continue;
    if (fs::is_symlink(st)) {
      const auto target = fs::read_symlink(link, ec);
      if (!ec) a.symlink(target, link);
    } else if (fs::is_directory(st)) {
      a.ro_bind(link, link);
    }
  }
  std::vector<fs::path> etc;
  std::error_code ec;
  for (fs::directory_iterator it("/etc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const auto& entry : sandbox_etc_entries()) {
      if (name == entry || (entry == "python3" && name.starts_with(entry))) {
        etc.push_back(it->path());
        break;
      }
    }
  }
  std::sort(etc.begin(), etc.end());
  for (const auto& path : etc) {
    std::error_code st_ec;
    const auto st = fs::status(path, st_ec);  // through a link: what the program would read
    if (st_ec || !fs::exists(st) || !readable_by_all(st)) continue;
    a.ro_bind(path, path);
    if (fs::is_directory(st)) hide_private_descendants(a, path);
  }
  return a.words();
}

std::vector<std::string> sandbox_arguments(const SandboxLayout& l, const fs::path& chdir,
                                           const std::vector<std::string>& argv) {
  BwrapArgs a;
  a.die_with_parent().new_session().unshare_pid().unshare_ipc();
  a.append(sandbox_identity_arguments());
  if (!l.share_network) a.unshare_net();
  a.append(sandbox_system_binds());
  a.proc("/proc").dev("/dev").tmpfs("/tmp");
  // What the command may see and write (true: writable); a folder bound later covers one bound
  // before it.
  std::vector<std::pair<bool, fs::path>> shown;
  for (const auto& extra : l.read_only_extras)
    if (is_real_dir(extra)) shown.emplace_back(false, extra);
  for (const auto& extra : l.writable_extras)
    if (is_real_dir(extra)) shown.emplace_back(true, extra);
  shown.emplace_back(!l.read_only_working_root, l.working_root);
  const auto bind_all = [&a, &shown](const std::function<bool(const fs::path&)>& which) {
    for (const auto& [writable, folder] : shown) {
      if (!which(folder)) continue;
      if (writable) {
        a.bind(folder, folder);
      } else {
        a.ro_bind(folder, folder);
      }
    }
  };
  bind_all([](const fs::path&) { return true; });
  // The data folder disappears (also inside a folder bound above); only the private temporary
  // root inside it comes back, read-only, and what was bound inside that root as it was bound.
  if (!l.data_dir.empty() && is_real_dir(l.data_dir)) a.tmpfs(l.data_dir);
  if (!l.temp_root.empty() && is_real_dir(l.temp_root)) {
    a.ro_bind(l.temp_root, l.temp_root);
    bind_all(
        [&l](const fs::path& folder) { return folder == l.temp_root || lies_within(folder, l.temp_root); });
    // Other accounts' HOMEs and identities in it are not this command's to see.
    std::error_code ec;
    for (fs::directory_iterator it(l.temp_root, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with("sivo-home-") && !name.starts_with("sivo-etc-") &&
          !name.starts_with("sivo-relay-"))
        continue;
      if (it->path() == l.account_home || it->path() == l.identity_dir) continue;
      if (std::any_of(l.mounted.begin(), l.mounted.end(),
                      [&it](const auto& mount) { return mount.first == it->path(); }))
        continue;
      if (lies_within(l.working_root, it->path())) continue;
      a.tmpfs(it->path());
    }
  }
  if (!l.account_home.empty()) a.bind(l.account_home, l.account_home);
  if (!l.identity_dir.empty()) {
    for (const char* file : {"passwd", "group"}) {
      const fs::path p = l.identity_dir / file;
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) a.ro_bind(p, fs::path("/etc") / file);
    }
  }
  // The credential places of the home folder stay hidden inside any folder bound above.
  if (!l.home.empty()) {
    for (const auto& entry : sandbox_hidden_home_entries()) {
      const fs::path p = l.home / entry;
      if (std::none_of(shown.begin(), shown.end(),
                       [&p](const auto& bound) { return lies_within(p, bound.second) || p == bound.second; }))
        continue;
      std::error_code ec;
      const auto st = fs::symlink_status(p, ec);
      if (ec || !fs::exists(st)) continue;
      if (fs::is_directory(st)) {
        a.tmpfs(p);
      } else {
        a.hide_file(p);
      }
    }
  }
  for (const auto& [folder, inside] : l.mounted)
    if (is_real_dir(folder)) a.bind(folder, inside);
  // Nothing outside the folders bound above can be written, not even the sandbox's own root
  // (where the folders leading to those binds were made).
  a.remount_ro("/");
  return std::move(a).run(chdir, argv);
}

std::optional<fs::path> sandbox_program_folder(const fs::path& program, const fs::path& home) {
  // A bare name is found on the sandbox's PATH among the system's programs.
  std::error_code ec;
  if (!program.is_absolute() || !fs::exists(program, ec)) return std::nullopt;
  const fs::path path = program.lexically_normal();
  for (const char* system : {"/usr", "/bin", "/sbin", "/lib", "/lib64"})
    if (lies_within(path, system)) return std::nullopt;
  // A tool kept in the home folder (~/.pyenv, ~/.cargo, ~/.nvm): its own folder there, never the
  // home folder itself.
  if (!home.empty() && lies_within(path, home)) {
    const fs::path first = home / *path.lexically_relative(home).begin();
    if (first == path) return std::nullopt;
    return first;
  }
  // Elsewhere (/opt/node/bin/node): the installation above its bin folder.
  const fs::path folder = path.parent_path();
  const fs::path above = folder.parent_path();
  const fs::path chosen = above.has_relative_path() ? above : folder;
  // Never a folder that holds the home folder.
  if (!chosen.has_relative_path() || (!home.empty() && lies_within(home, chosen))) return std::nullopt;
  return chosen;
}

std::optional<fs::path> sandbox_account_home(const fs::path& temp_root, int64_t account_id) {
  const fs::path home = temp_root / ("sivo-home-" + std::to_string(account_id));
  std::error_code ec;
  fs::create_directories(home, ec);
  if (!is_real_dir(home)) return std::nullopt;
  ::chmod(home.c_str(), 0700);
  return home;
}

std::optional<fs::path> sandbox_account_identity(const fs::path& temp_root, int64_t account_id,
                                                 const fs::path& home) {
  const fs::path folder = temp_root / ("sivo-etc-" + std::to_string(account_id));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!is_real_dir(folder)) return std::nullopt;
  ::chmod(folder.c_str(), 0755);
  const SandboxIdentity id = sandbox_identity();
  const std::string uid = std::to_string(id.uid);
  const std::string gid = std::to_string(id.gid);
  write_if_different(folder / "passwd", "root:x:0:0:root:/root:/usr/sbin/nologin\nsivo:x:" + uid + ":" + gid +
                                            ":sivo:" + home.string() +
                                            ":/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/"
                                            "nologin\n");
  write_if_different(folder / "group", "root:x:0:\nsivo:x:" + gid + ":\nnogroup:x:65534:\n");
  return folder;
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
    log::err("[Sandbox] bubblewrap cannot run here: " +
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
  const auto identity =
      account_home ? sandbox_account_identity(*temp_root, account_id, *account_home) : std::nullopt;
  if (!account_home || !identity) {
    reason_ = "sandbox execution is unavailable";
    return std::nullopt;
  }
  SandboxLayout layout{*bwrap, home_, data_dir_, *temp_root, working_root, *account_home, share_network};
  layout.identity_dir = *identity;
  if (!probe_once(layout)) return std::nullopt;
  reason_.clear();
  return layout;
}

std::optional<ProcessOutcome> run_sandboxed_program(ShellSandbox& sandbox, const SandboxedProgram& program) {
  std::error_code ec;
  if (!std::filesystem::is_directory(program.folder, ec)) return std::nullopt;
  auto layout = sandbox.layout_for(program.folder, program.account_id, /*share_network=*/false);
  if (!layout) return std::nullopt;
  layout->read_only_working_root = program.read_only;
  const auto found = find_program(program.program);
  if (!found) return std::nullopt;
  if (auto folder = sandbox_program_folder(*found, layout->home)) layout->read_only_extras.push_back(*folder);
  std::vector<std::string> argv = {found->string()};
  argv.insert(argv.end(), program.args.begin(), program.args.end());
  ProcessSpec spec;
  spec.program = layout->bwrap;
  spec.args = sandbox_arguments(*layout, program.folder, argv);
  spec.allow_listed_env = true;
  spec.env["HOME"] = layout->account_home.string();
  spec.env["TMPDIR"] = "/tmp";
  spec.env["PYTHONDONTWRITEBYTECODE"] = "1";
  spec.time_limit = program.limit;
  spec.keep_tail = true;
  spec.cancel = program.cancel;
  auto ran = run_process(spec);
  if (!ran) return std::nullopt;
  return std::move(*ran);
}

}  // namespace sivo::sandbox
