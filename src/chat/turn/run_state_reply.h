// What a work turn that got nothing usable from the model tells the person: what the
// conversation's newest operator run has done so far (its turn, the files it wrote, its last
// step), so that "keep going" picks up from there.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sivo::db {
class Database;
}

namespace sivo::chat {

struct RunStateSoFar {
  std::optional<uint32_t> turn;     // the highest turn number the run's events carry
  std::vector<std::string> files;  // the files it wrote, in order, each once
  std::string last_tool;           // empty when no step is known
  std::string last_target;         // the path the last step worked on; empty when unknown
};

// The run state of one run's stored events (each its `payload`, or the event itself): "iteration"
// numbers, "files_changed" lists, the last "tool_call", and the paths of file-writing
// "tool_result"s without an error. None for a run without events.
std::optional<RunStateSoFar> run_state_of_events(const nlohmann::json& events);

// The run state of the conversation's newest operator session; none without one or its events.
// Blocking.
std::optional<RunStateSoFar> newest_run_state(db::Database& db, int64_t conversation_id);

// The message for the person: the files written so far, or that nothing was written yet.
std::string nothing_usable_run_message(const RunStateSoFar& state);

// "turn {} files {} last {}" for the log line.
std::string run_state_summary(const RunStateSoFar& state);

}  // namespace sivo::chat
