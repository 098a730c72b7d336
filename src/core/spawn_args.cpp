#include "core/spawn_args.h"

#include <signal.h>

#include <string_view>

extern char** environ;

namespace sivo {
namespace {
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
}  // namespace

bool is_allow_listed(std::string_view name) {
  for (std::string_view allowed : kChildEnvAllowList)
    if (name == allowed) return true;
  return false;
}

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes,
                                          bool allow_listed_only) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (allow_listed_only && !is_allow_listed(name)) continue;
    if (changes.find(std::string(name)) != changes.end()) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

Status SpawnArgs::build(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env_changes,
                        bool allow_listed_only) {
  argv_text_.clear();
  argv_text_.push_back(program.string());
  argv_text_.insert(argv_text_.end(), args.begin(), args.end());
  env_text_ = environment_with(env_changes, allow_listed_only);
  for (const auto& s : argv_text_)
    if (has_nul(s)) return fail("an argument contains a NUL byte");
  for (const auto& s : env_text_)
    if (has_nul(s)) return fail("an environment value contains a NUL byte");
  argv_.clear();
  envp_.clear();
  for (auto& s : argv_text_) argv_.push_back(s.data());
  argv_.push_back(nullptr);
  for (auto& s : env_text_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
  return {};
}

int set_child_isolation(posix_spawnattr_t& attr, posix_spawn_file_actions_t& actions) {
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  rc |=
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  rc |= posix_spawnattr_setpgroup(&attr, 0);
  rc |= posix_spawnattr_setsigmask(&attr, &no_signals);
  rc |= posix_spawnattr_setsigdefault(&attr, &all_signals);
  return rc;
}

}  // namespace sivo
