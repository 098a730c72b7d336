#include "operator/run/operator_progress.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json_member.h"
#include "core/text.h"

namespace sivo::operator_ {

void OperatorProgress::note(const std::string& session_id, const nlohmann::json& event, int64_t now_unix) {
  if (!event.is_object()) return;
  const std::string type = trimmed_text_member(event, "type");
  std::string words;
  if (type == "op_step_progress") {
    words = trimmed_text_member(event, "label");
    if (words.empty()) words = trimmed_text_member(event, "next_content");
  } else if (type == "op_narration") {
    // The run's own line about what it is doing now (already softened and checked for sense).
    words = trimmed_text_member(event, "text");
  }
  if (words.empty()) return;
  std::lock_guard lock(mutex_);
  note_ = OperatorProgressNote{session_id, std::move(words), now_unix};
}

std::optional<OperatorProgressNote> OperatorProgress::latest() const {
  std::lock_guard lock(mutex_);
  return note_;
}

}  // namespace sivo::operator_
