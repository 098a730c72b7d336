// What the model turn of a code task adds from the task's memory: the run memory block (objective,
// planned subgoals with their marks, the ledger's sections) while the task has any goal or ledger
// row, and the decision a reply's narration states before it writes a file, kept in the ledger.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::db {
class Database;
}

namespace sivo::operator_::execute {

// The task's run memory block for the turn; empty for a blank hash, a task with neither goal nor
// ledger rows, or nothing to show.
std::string goal_progress_turn_block(db::Database& db, std::string_view task_hash);

// The decision a turn's narration records: the trimmed narration when it has at least 21 bytes and
// one of the turn's calls writes a file (write_file, edit_file, str_replace); none otherwise.
std::optional<std::string> narrated_decision(std::string_view narration,
                                             const std::vector<std::string>& calls);

// A desktop turn's calls for the debug log: each as its name and its arguments in parentheses (the
// arguments as compact JSON, white space collapsed, cut to 220 characters), joined by "; ".
std::string desktop_calls_summary(const std::vector<std::pair<std::string, nlohmann::json>>& calls);

}  // namespace sivo::operator_::execute
