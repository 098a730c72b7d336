// The final cargo check of a code run that changed Rust sources: `cargo check` on the project of
// the first changed source that lies in one (none found: cargo's own search from the first file's
// folder), in the shell sandbox, because cargo runs the project's build scripts and macros, code
// the run wrote. Blocking: call it from blocking work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "operator/code_checks/check_report.h"
#include "operator/run/execute_hand_off.h"

namespace sivo::operator_::execute {

// `rs_files`: the run's changed ".rs" files in order (the first one with a Cargo.toml above it
// names the manifest); `target_dir`: the shared target folder of a worktree run, none for another.
CargoCheckRun run_final_cargo_check(const code_checks::CodeCheckServices& services,
                                    const std::vector<std::string>& rs_files,
                                    const std::optional<std::filesystem::path>& target_dir);

// The latest step commit of the worktree (`git show --stat --patch`), cut to the tool-output cap,
// when its head is not `base_head`; empty when no step was committed.
std::string read_latest_step_patch(const std::filesystem::path& worktree_root, const std::string& base_head);

}  // namespace sivo::operator_::execute
