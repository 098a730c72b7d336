// Protected-path tests shared by the file tools and the shell screen: places that give a process
// persistence (shell start-up files, autostart, cron, service units, SSH, git hooks), credential
// stores and browser profiles, secret files, and the node's own database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::screens {

// The spellings a path is tested in: slashes for backslashes; its canonical form (through the
// nearest existing ancestor); and a relative path also as a rooted one.
std::vector<std::string> path_variants(std::string_view path);
// The last component after trailing separators are removed.
std::string path_file_name(std::string_view path);

// Why writing `path` is refused (persistence place, credential folder, the node's database).
std::optional<std::string> write_target_reason(std::string_view path);
// True for a secret file or a sensitive location (SSH keys, cloud credentials, .env files, ...).
bool classify_sensitive_path(std::string_view path);
// Why every file tool refuses `path` (credential path, credential folder, secret or database file).
std::optional<std::string> check_protected_write_path(std::string_view path);

}  // namespace sivo::screens
