// A code task that is a plain rename of a Python function across a project ("rename the function
// load_cfg to load_config everywhere it is defined or called in /home/u/proj") is done when the old
// name is gone, the new name is there and the Python files still compile: that needs no model and
// no test suite. The contract is read from the request; it is checked in the run's own working
// folder, never in a folder the request names, since the run changes its worktree and not the
// person's checkout.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::execute {

struct RenameContract {
  std::string old_name;
  std::string new_name;
};

// The contract of a request that says "rename", "function" and "everywhere" or "defined or called",
// names an existing folder, and names two different identifiers ("function OLD ... to NEW").
std::optional<RenameContract> read_rename_contract(std::string_view request);

// The Python files of the folder (depth first, without __pycache__, node_modules, .git, .venv and
// venv; at most 80).
std::vector<std::filesystem::path> rename_contract_files(const std::filesystem::path& folder);

// True when no file holds the old name as a whole word and some file holds the new one; a file
// that cannot be read fails it.
bool rename_text_satisfied(const RenameContract& contract, const std::vector<std::filesystem::path>& files);

}  // namespace sivo::operator_::execute
