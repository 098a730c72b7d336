// What a branch leaves behind for later runs: a lesson to avoid repeating a failed action, the
// record of a successful pattern (marked when nothing independently verified it), and for a built
// page with a preview an item in the memory inbox. A failed result becomes a lesson by the action's
// name and the class of its error only: the result's own words may carry paths, secrets or text
// from outside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace sivo::db {
class Database;
}
namespace sivo::operator_ {

// Runs of white space as one space; past `limit` characters cut with "..." after it.
std::string collapse_whitespace_truncated(std::string_view text, size_t limit);
// The detail alone when it already says the build is still converging, else "<label>: <detail>".
std::string label_outcome_detail(std::string_view label, std::string_view detail);
// The class of a failure as a short fixed word ("timeout", "not found", "permission denied", ...).
std::string error_class_of(std::string_view result);
std::string avoid_lesson_line(std::string_view task, std::string_view action, std::string_view result);
// " [provenance: harness done-label, not independently verified]" unless the summary says verified.
std::string provenance_suffix(std::string_view summary);
std::string successful_pattern_line(std::string_view task, const std::vector<std::string>& tools,
                                    const std::vector<std::string>& changed_files, uint32_t iterations,
                                    std::string_view summary);
// The page to show for what was built: a changed file's .html form, else its ".shot.png" sibling.
std::optional<std::filesystem::path> built_preview(const std::vector<std::string>& changed_files);
// The inbox item "Built for the user: <task> (preview attached)" with the preview, when there is one.
void remember_built_preview(db::Database& db, std::string_view task,
                            const std::vector<std::string>& changed_files);

// Keeps one learning line of the operator: the text, trimmed and with its secrets masked, as a
// memory of the category ("lessons", "solutions") of the owner's agent "operator". Each distinct
// line is its own entry (the same line again refreshes it); a blank line is ignored; a failed
// store is logged and dropped. The store is used on `clock` (the node's).
void store_operator_learning(db::Database& db, std::string_view category, std::string_view text,
                             const Clock& clock);
// The same for the agent "operator" of `account`; with `key`, the line replaces the entry of that
// key (none: the key is derived from the line).
void store_account_operator_learning(db::Database& db, int64_t account, std::string_view category,
                                     std::string_view text, const Clock& clock,
                                     const std::optional<std::string>& key = std::nullopt);

// The procedural insights a run's end leaves (for web artifacts, named controls, asset-rich pages,
// failed verification, else the small-step loop), at most three, each as one "Operator insight"
// line with the run's evidence, kept as "solutions" of the account's operator after a success and
// as "lessons" otherwise. `outcome` is "success", "failure" or "partial".
std::vector<std::string> procedural_lesson_lines(std::string_view task, std::string_view outcome,
                                                 const std::vector<std::string>& tools, size_t files_changed,
                                                 uint32_t iterations, std::string_view summary);
// Keeps the lines of procedural_lesson_lines, each insight (the task and its rule of practice) as
// one entry: a later call for the same insight replaces it with its own outcome and evidence.
void derive_procedural_lessons(db::Database& db, const Clock& clock, int64_t account, std::string_view task,
                               std::string_view outcome, const std::vector<std::string>& tools,
                               size_t files_changed, uint32_t iterations, std::string_view summary);

}  // namespace sivo::operator_
