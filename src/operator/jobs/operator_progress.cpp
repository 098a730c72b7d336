#include "operator/jobs/operator_progress.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace sivo::operator_ {
namespace {

struct Kept {
  std::mutex mutex;
  std::optional<OperatorProgressNote> note;
};

Kept& kept() {
  static Kept k;
  return k;
}

std::string text_member(const nlohmann::json& event, const char* key) {
  const auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

}  // namespace

void note_operator_progress(const std::string& session_id, const nlohmann::json& event, int64_t now_unix) {
  if (!event.is_object() || text_member(event, "type") != "op_step_progress") return;
  std::string words = text_member(event, "label");
  if (words.empty()) words = text_member(event, "next_content");
  if (words.empty()) return;
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  k.note = OperatorProgressNote{session_id, std::move(words), now_unix};
}

std::optional<OperatorProgressNote> latest_operator_progress() {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  return k.note;
}

}  // namespace sivo::operator_
