// A node's latest operator progress note: the words of the newest step-progress or narration event
// of any of its running operator runs, with the run's session and the time it was written. The chat's answer
// to "where is it up to?" reads it for the person's own running run. The node's operator state
// owns the one note, so two nodes in one process keep their own.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace sivo::operator_ {

struct OperatorProgressNote {
  std::string session_id;
  std::string text;
  int64_t written_unix = 0;
};

class OperatorProgress {
 public:
  // Keeps the event's words when it has some: an "op_step_progress" event's "label", else the
  // "next_content" of the step that comes next; an "op_narration" event's "text".
  void note(const std::string& session_id, const nlohmann::json& event, int64_t now_unix);
  std::optional<OperatorProgressNote> latest() const;

 private:
  mutable std::mutex mutex_;
  std::optional<OperatorProgressNote> note_;
};

}  // namespace sivo::operator_
