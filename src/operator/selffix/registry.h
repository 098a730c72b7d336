// What self-fix knows how to repair: a compiled-in table whose rows name a class of incidents and
// carry either a reproducer (seed files, a pinned regression test, the test command, where a fix
// may write and what it may never touch, the fixer's instructions) or the reason no reproducer can
// exist for that class. Also the settings of one dispatch and the source root it works on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/result.h"

namespace sivo::operator_::selffix {

struct SelfFixReproducer {
  std::vector<std::pair<std::string, std::string>> seed_files;  // (worktree-relative path, content)
  std::string regression_path;
  std::string regression_content;
  std::string regression_target;
  std::vector<std::string> test_command;
  std::vector<std::string> allowed_prefixes;
  std::vector<std::string> denied_names;
  std::string fixer_prompt;
};

struct SelfFixRegistryRow {
  std::string_view name;
  std::string_view kind_pattern;         // empty: any; ending in ".": a prefix; else exact
  std::string_view fingerprint_pattern;  // empty: any; else exact
  bool has_reproducer = false;
  std::string_view reason;
};

struct SelfFixConfig {
  std::filesystem::path source_root;
  std::vector<std::string> test_command;
  std::vector<std::string> allowed_prefixes;
  std::vector<std::string> denied_names;
  std::optional<std::string> base_commit;
  int64_t max_attempts = 3;
  bool keep_worktree = false;
};

// Where the fixture the registry's repairable row seeds lives in a worktree.
inline constexpr std::string_view kFixtureFolder = "bench/self_fix/p5_selffix_target";

const std::vector<SelfFixRegistryRow>& self_fix_registry();
// The reproducer of the repairable row.
const SelfFixReproducer& fixture_reproducer();

struct RegistryMatch {
  std::string name;
  SelfFixReproducer reproducer;
};
// The first row whose patterns match; its reproducer, or the error text naming why none exists.
Result<RegistryMatch> find_self_fix_registry_row(std::string_view kind, std::string_view fingerprint);

// The source checkout self-fix works on (and whose gate script judges a fix): SIVO_REPO_ROOT, else
// the checkout the program was built from; canonical where it can be. Nothing else (no folder
// found by walking up from the working folder) is taken.
std::filesystem::path resolve_self_fix_source_root(const Env& env);

}  // namespace sivo::operator_::selffix
