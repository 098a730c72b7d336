// One folder of an SSH host listed over SFTP (no remote shell, so no character of the path can
// run a command there): the node's own key pair signs in (made with ssh-keygen on first use), the
// account's known-hosts file accepts a host's key at the first contact and refuses a key that has
// changed since, and every step shares one time limit, so a server that never answers ends there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"

namespace sivo::files {

struct SshKeys {
  std::filesystem::path private_key;  // <folder>/id_ed25519, its public half beside it
  std::filesystem::path known_hosts;  // the account's own file
};

// The node's key files in `folder` (0700) for `account`.
SshKeys ssh_keys_in(const std::filesystem::path& folder, int64_t account);

// The public key (one line), making the pair with ssh-keygen when it is missing, and the public
// half from the private one (`ssh-keygen -y`) when only that is there.
Result<std::string> ensure_ssh_key(const SshKeys& keys);

struct SshTarget {
  std::string host;
  uint16_t port = 22;
  std::string user;
  std::string path;
};

// {"entries": [{name, path, is_dir, is_link, size, mtime, permissions}], "host", "path"} in the
// server's order, or an error text ("SSH failed: ...").
Result<nlohmann::json> ssh_list_folder(const SshTarget& target, const SshKeys& keys,
                                       std::chrono::milliseconds limit);

// Not beginning with "-", no NUL or control character (C0, DEL or C1); the empty text passes.
bool is_safe_remote_arg(std::string_view text);

}  // namespace sivo::files
