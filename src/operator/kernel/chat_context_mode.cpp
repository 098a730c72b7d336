#include "operator/kernel/chat_context_mode.h"

#include <mutex>

namespace sivo::operator_::kernel {

void publish_chat_context_mode(DispatchedContextMode& kept, CompactionContextMode mode,
                               uint64_t manual_chars) {
  std::lock_guard lock(kept.mutex);
  kept.mode = mode == CompactionContextMode::maximum ? 1 : mode == CompactionContextMode::manual ? 2 : 0;
  kept.manual_chars = mode == CompactionContextMode::manual ? manual_chars : 0;
}

CompactionBudgetSource chat_context_mode_value(const DispatchedContextMode& kept) {
  std::lock_guard lock(kept.mutex);
  CompactionBudgetSource source;
  source.mode = kept.mode == 1   ? CompactionContextMode::maximum
                : kept.mode == 2 ? CompactionContextMode::manual
                                 : CompactionContextMode::automatic;
  source.manual_chars = kept.manual_chars;
  return source;
}

}  // namespace sivo::operator_::kernel
