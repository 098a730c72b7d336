// The opt-in git checkpoint of a verified change: the files the run changed, and nothing else,
// committed in their repository under the product's own identity, so the person can see and undo
// each verified step in their own history. A repository opts in with SIVO_GIT_AUTO_CHECKPOINT
// set to exactly "1" or with the marker file ".sivora/git_auto_checkpoint" in its top folder; a
// repository that holds other uncommitted changes is never committed to. Every git step goes
// through the one git entry (gitops).
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "operator/pipeline_steps/step_callables.h"

namespace sivo::operator_::run_gates {

// The paths of `git status --porcelain=v1 -z` output: each record from its fourth byte, with
// backslashes as forward slashes; a rename's or copy's original path (the next record) as well.
std::set<std::string> read_porcelain_paths(std::string_view output);

// "sivo checkpoint: " + the summary's lines joined by blanks, control characters removed, cut to
// 48 characters and "…" ("verified operator change" when nothing is left).
std::string checkpoint_title(std::string_view summary);
// The commit body: the verification line, the files, and the co-author trailer.
std::string checkpoint_body(const std::set<std::string>& paths);

// Commits the changed files when their repository opted in: " Git checkpoint: `<short id>`."
// after a commit, " Git checkpoint skipped: <reason>." after a refusal or a failed step, empty
// when there is nothing to do (no repository, not opted in, nothing changed under git). The panel
// hears of a commit or a skip through `emit`. Blocks on git (call it from blocking work).
std::string git_auto_checkpoint(const Env& env, std::string_view summary,
                                const std::vector<std::string>& changed,
                                const pipeline_steps::EventSink& emit);

}  // namespace sivo::operator_::run_gates
