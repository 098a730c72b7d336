// The run's short memory of what it last did, for the build watchdog's steer: one line per call,
// "tool(arguments) -> what came back", the newest six kept, and the head of the latest tool
// results.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace sivo::operator_::execute {

inline constexpr size_t kRecentActions = 6;
inline constexpr size_t kResultsSnapshotChars = 400;

// Adds one summary per call of the reply to `recent`, dropping the oldest past six. A call's
// result is the first block not yet taken that starts with "[tool]" (a refusal under another
// tool's name gives none: "-> ok"); fenced outside content gives only the data between its
// markers.
void record_recent_actions(std::vector<std::string>& recent,
                           const std::vector<std::pair<std::string, nlohmann::json>>& calls,
                           const std::vector<std::string>& blocks);

// The first 400 characters of the reply's result blocks as the model reads them, one after the
// other with "\n---\n" between.
std::string results_snapshot(const std::vector<std::string>& blocks);

}  // namespace sivo::operator_::execute
