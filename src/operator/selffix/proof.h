// The proof pieces of a self-fix: the hardened test runs (no configuration, plugin, cache or
// start-up file of the project may silence the suite), the checks of pytest's summary, and the
// snapshots that catch anything touching the worktree while the proof runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "operator/selffix/contained_run.h"

namespace sivo::operator_::selffix {

struct TestRunResult {
  bool passed = false;
  std::string output;
  bool started = true;  // false: the command did not run at all (no sandbox, no program)
};

bool is_pytest_command(const std::vector<std::string>& command);

// The regression run (with a target and a JUnit report) or, with neither, the full claim.
// `writable` holds the folder the report is written into.
TestRunResult run_self_fix_tests(const SelfFixHost& host, const std::vector<std::string>& command,
                                 const std::filesystem::path& worktree, const std::optional<std::string>& target,
                                 const std::optional<std::filesystem::path>& report,
                                 const std::vector<std::filesystem::path>& writable = {});

// Nothing, or the anti-silence message for a pytest output.
std::optional<std::string> check_pytest_output(const std::vector<std::string>& command, std::string_view output,
                                               bool regression_mode);

struct FileSnapshot {
  bool present = false;
  int64_t ctime_ns = 0;
  std::string hash;
  uint64_t dev = 0, ino = 0;
  bool operator==(const FileSnapshot&) const = default;
};

struct TreeEntry {
  std::string kind;  // "dir", "file" or "symlink"
  uint64_t size = 0;
  uint64_t dev = 0, ino = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const TreeEntry&) const = default;
};
using TreeSnapshot = std::map<std::string, TreeEntry>;

Result<FileSnapshot> snapshot_file(const std::filesystem::path& path);
Result<TreeSnapshot> snapshot_tree(const std::filesystem::path& worktree);

// Lower-case SHA-256 hex of the file's bytes, or "read {path}: {error}".
Result<std::string> hash_file(const std::filesystem::path& path);

}  // namespace sivo::operator_::selffix
