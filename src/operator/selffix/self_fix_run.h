// One self-fix run: a throw-away detached worktree of the source root, the reproducer's seed files
// and pinned regression test planted, the regression shown failing (red), the fixer let loose on
// the worktree alone, its edit refused unless every changed file is a regular, in-scope file that
// leaves the test and the fault detectors alone, then the proof (green, the full tests, nothing
// touched meanwhile), the held-out gate when it is on, and the proven patch kept beside the source
// as `.sivo/self_fixes/<id>.patch`. The patch is never applied. Every failure books an attempt.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/database.h"
#include "gitops/changed_files.h"
#include "operator/selffix/contained_run.h"
#include "operator/selffix/incident_ledger.h"
#include "operator/selffix/registry.h"

namespace sivo::operator_::selffix {

// Edits the worktree (and nothing else) after the prompt; nothing on success, else the error.
using RunFixer = std::function<std::optional<std::string>(const std::filesystem::path& worktree,
                                                          const std::string& prompt)>;

inline constexpr std::string_view kTargetCacheFolder = "sivo-selffix-target-cache";
inline constexpr std::string_view kCandidateExecutable = "sivora";

bool path_in_self_fix_scope(const SelfFixConfig& config, std::string_view path);

// The changed paths of `git status --porcelain` output, build and cache files left out.
using gitops::parse_changed_files;

// The build cache of a worktree: `<temp_root>/sivo-selffix-target-cache/<worktree folder name>`.
std::filesystem::path target_cache_dir(const std::filesystem::path& temp_root, const std::filesystem::path& worktree);

// The patch file name of an incident: its letters, digits, "_" and "-", at most 64.
std::string patch_file_stem(std::string_view incident_id);

// The held-out gate script of the source root's `bench/self_fix` run on `candidate` in the sandbox
// (the candidate's folder readable, the gate's own private folder writable, the gate variables
// passed as its flags, the gate's model lane reached through a relay); true only when its report's
// action is "PROMOTE". Why it reverted is written to standard error.
bool run_held_out_gate(const SelfFixHost& host, const std::filesystem::path& source_root,
                       const std::filesystem::path& candidate);

SelfFixOutcome run_self_fix(db::Database& db, const SelfFixHost& host, const std::string& incident_id,
                            const SelfFixConfig& config, const std::string& prompt,
                            const SelfFixReproducer& reproducer, const RunFixer& run_fixer);

}  // namespace sivo::operator_::selffix
