// Where a run of an account other than the owner may work: only in that account's own folders
// (its projects folder and the folder of its runs), never in a folder the request or the caller
// names elsewhere, the owner's persisted project, the node's working folder or the person's
// titled builds. The owner's runs keep the node's folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "operator/run/operator_services.h"

namespace sivo::operator_ {

// The places outside `roots` that `request` names: each word, its quotes, brackets and closing
// punctuation trimmed, that is an absolute path or begins with "~" ("~" and "~/" taken in `home`;
// any other "~" form counts as outside), in order. A web address is no path.
std::vector<std::string> request_places_outside(std::string_view request,
                                                const std::vector<std::filesystem::path>& roots,
                                                const std::filesystem::path& home);

// Settles the folders of a run of `account` (not the owner) before anything of the run reads
// them: the folder and worktree the caller named must lie inside the account's folders (their
// canonical forms replace them), a run that names no folder gets a fresh one among its run
// folders, and a request that names a place outside them is refused. The folder of the run a
// sub-operator works for (`parent_folder`, settled when that run started or made by the node for
// it) counts as the account's too. The refusal is the text the person reads. Creates the
// account's folders (private) and the run's fresh folder.
Status confine_account_run(int64_t account, std::string_view core_request,
                           const Env& env, const std::filesystem::path& data_dir,
                           const std::filesystem::path& parent_folder, OperatorRunRequest& request);

}  // namespace sivo::operator_
