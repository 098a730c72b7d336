// The bubblewrap sandbox of model-written commands. The command runs as an unprivileged user in a
// user namespace of its own (the node's uid and gid, or 1000 when the node runs as root, with every
// capability dropped), so a node started as root never lends root to it. It sees the programs
// (/usr and the merged-usr links) and the few /etc entries programs read (the dynamic linker, TLS
// roots, name lookup, shell start-up, locale and fonts; only those any user of the machine may
// read, never /etc/shadow, SSH host keys or TLS private keys) read-only, a passwd and group of its
// own, a private /proc, /dev and /tmp, the node's private temporary root read-only (other accounts'
// folders in it hidden), and nothing of the home folders or the rest of the data folder. It can
// write only the working root, its account's HOME and the further folders the caller names (a
// build cache). Its process tree lives in a PID namespace of its own, so nothing it starts
// outlives it; without network it gets a network namespace with nothing in it but loopback.
// Whether bubblewrap can run here is probed once, with these very binds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/process.h"

namespace sivo::sandbox {

struct SandboxLayout {
  std::filesystem::path bwrap;          // the bubblewrap program
  std::filesystem::path home;           // the user's home folder (read-only inside); empty: none
  std::filesystem::path data_dir;       // hidden inside; empty: none
  std::filesystem::path temp_root;      // the node's private temporary root (writable)
  std::filesystem::path working_root;   // writable
  std::filesystem::path account_home;   // HOME inside (in temp_root)
  bool share_network = true;            // false: a network namespace of its own (no network at all)
  bool read_only_working_root = false;  // true: the working root is seen but cannot be changed
  // Further folders the command may read (a browser check's own modules), bound read-only.
  std::vector<std::filesystem::path> read_only_extras;
  // Further folders the command may write (a build cache it was pointed at), bound read-write.
  std::vector<std::filesystem::path> writable_extras;
  // Holds the passwd and group files seen as /etc/passwd and /etc/group; empty: none.
  std::filesystem::path identity_dir;
  // Folders of the node's private temporary root bound writable at another path inside (first:
  // the folder, second: where it shows), after every other bind: a relay's socket folder at a short
  // fixed path. Other commands' such folders (named "sivo-relay-") stay hidden.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> mounted;
};

// The user a sandboxed command runs as: the node's own ids, or 1000 for either that is 0.
struct SandboxIdentity {
  uint32_t uid = 1000;
  uint32_t gid = 1000;
};
SandboxIdentity sandbox_identity();

// The user namespace arguments: a namespace of its own, the identity's uid and gid inside, and
// no capability at all.
std::vector<std::string> sandbox_identity_arguments();

// Home-relative folders and files that never show inside the sandbox (keys, tokens, wallets,
// browser profiles).
const std::vector<std::string>& sandbox_hidden_home_entries();

// The /etc entries a sandboxed program may read (names directly under /etc; "python3" stands for
// every entry whose name starts with it).
const std::vector<std::string>& sandbox_etc_entries();

// The read-only system binds: /usr, the merged-usr links (/bin, /lib, ... as links, or bound when
// they are real folders) and the /etc entries above that exist and every user may read; inside a
// bound folder, what not every user may read (a TLS private key folder) is hidden.
std::vector<std::string> sandbox_system_binds();

// The bubblewrap arguments (after the program) that run `argv` in the working folder `chdir`.
std::vector<std::string> sandbox_arguments(const SandboxLayout& layout, const std::filesystem::path& chdir,
                                           const std::vector<std::string>& argv);

// The folder a program outside the system folders needs to run, bound read-only when a check
// runs it in the sandbox: the top folder of the home folder that holds it (~/.pyenv for a pyenv
// shim), else the installation above its bin folder; nothing for a system program.
std::optional<std::filesystem::path> sandbox_program_folder(const std::filesystem::path& program,
                                                            const std::filesystem::path& home);

// The per-account HOME inside the sandbox, created 0700: `<temp_root>/sivo-home-<account>`.
std::optional<std::filesystem::path> sandbox_account_home(const std::filesystem::path& temp_root,
                                                          int64_t account_id);
// The folder of the account's passwd and group (root, the sandbox user with `home` as its home,
// nobody), written when missing or different: `<temp_root>/sivo-etc-<account>`.
std::optional<std::filesystem::path> sandbox_account_identity(const std::filesystem::path& temp_root,
                                                              int64_t account_id,
                                                              const std::filesystem::path& home);

// The sandbox of one node: bubblewrap found on PATH and probed once, then reused.
class ShellSandbox {
 public:
  // `env` gives PATH (to find bwrap); `data_dir` is the node's data folder (its private temporary
  // root lies inside); `home` the user's home folder.
  ShellSandbox(const Env& env, std::filesystem::path data_dir, std::filesystem::path home);

  // The layout for a command of `account_id` writing `working_root`; nothing when the sandbox
  // cannot run here (no bwrap, no private temporary root, or the probe failed).
  std::optional<SandboxLayout> layout_for(const std::filesystem::path& working_root, int64_t account_id,
                                          bool share_network = true);
  // Why the sandbox is unavailable (empty while it is usable or not yet probed).
  std::string unavailable_reason();

 private:
  bool probe_once(const SandboxLayout& layout);

  const Env& env_;
  std::filesystem::path data_dir_;
  std::filesystem::path home_;
  std::mutex mutex_;
  std::optional<bool> usable_;
  std::string reason_;
};

// One program of the node's own choosing run in the sandbox of `folder` without network, from the
// allow-listed environment (HOME the account's, TMPDIR the private /tmp, no bytecode written), the
// folder of a program outside the system folders seen read-only. `read_only` keeps the folder
// itself from being changed. None when the sandbox cannot run or the program is not found.
struct SandboxedProgram {
  std::filesystem::path folder;
  int64_t account_id = 1;
  std::string program;  // a name looked up on PATH, or a path
  std::vector<std::string> args;
  std::chrono::milliseconds limit{120000};
  bool read_only = false;
  std::shared_ptr<CancelToken> cancel;  // none: never cancelled
};
std::optional<ProcessOutcome> run_sandboxed_program(ShellSandbox& sandbox, const SandboxedProgram& program);

}  // namespace sivo::sandbox
