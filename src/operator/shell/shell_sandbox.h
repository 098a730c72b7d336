// The bubblewrap sandbox of model-written commands. The command sees the system read-only (/usr,
// /etc and the merged-usr links), a private /proc, /dev and /tmp, the home folder read-only with
// the node's data folder and the credential folders hidden, and can write only the working root
// and the node's private temporary root; its HOME is a per-account folder in that root. Its
// process tree lives in a PID namespace of its own, so nothing it starts outlives it. Whether
// bubblewrap can run here is probed once, with these very binds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"

namespace sivo::operator_ {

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
};

// Home-relative folders and files that never show inside the sandbox (keys, tokens, wallets,
// browser profiles).
const std::vector<std::string>& sandbox_hidden_home_entries();

// The read-only system binds: /usr, /etc and the merged-usr links (/bin, /lib, ... as links, or
// bound when they are real folders).
std::vector<std::string> sandbox_system_binds();

// The bubblewrap arguments (after the program) that run `argv` in the working folder `chdir`.
std::vector<std::string> sandbox_arguments(const SandboxLayout& layout, const std::filesystem::path& chdir,
                                           const std::vector<std::string>& argv);

// The per-account HOME inside the sandbox, created 0700: `<temp_root>/sivo-home-<account>`.
std::optional<std::filesystem::path> sandbox_account_home(const std::filesystem::path& temp_root,
                                                          int64_t account_id);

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

}  // namespace sivo::operator_
