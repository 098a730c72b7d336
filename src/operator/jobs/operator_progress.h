// The process's latest operator progress note: the words of the newest step-progress event of any
// running operator run, with the run's session and the time it was written. The chat's answer to
// "where is it up to?" reads it for the person's own running run.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace sivo::operator_ {

struct OperatorProgressNote {
  std::string session_id;
  std::string text;
  int64_t written_unix = 0;
};

// Keeps the event's words when it is an "op_step_progress" event that has some: its "label", else
// the "next_content" of the step that comes next.
void note_operator_progress(const std::string& session_id, const nlohmann::json& event, int64_t now_unix);
std::optional<OperatorProgressNote> latest_operator_progress();

}  // namespace sivo::operator_
