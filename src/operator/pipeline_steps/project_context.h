// The project's instruction files for coding agents (SIVO.md, CLAUDE.md, AGENTS.md, .cursorrules)
// and rule folders (.sivora/rules, .cursor/rules), gathered from the project folder and its nearest
// ancestors into one bounded block for the prompts. The climb stops at the repository, worktree or
// artifact root, and a folder owned by another user or writable by everyone is passed over: what
// such a folder holds is not the person's instruction to their own agent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::pipeline_steps {

// The text unchanged when it has at most `limit` characters, else its first two thirds and its
// end around a note of how many characters are not shown.
std::string truncate_middle(std::string_view text, size_t limit);

// The block, or none when no file applies. `stop_at` is a root the climb never goes above (the
// artifact folder of a standalone build); a folder holding ".git" ends the climb too.
std::optional<std::string> load_project_context_files(
    const std::filesystem::path& project_dir, std::string_view task,
    const std::optional<std::filesystem::path>& stop_at = {});

}  // namespace sivo::operator_::pipeline_steps
