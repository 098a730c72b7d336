#include "operator/kernel/chat_context_mode.h"

#include <mutex>

namespace sivo::operator_::kernel {

namespace {

struct PublishedMode {
  std::mutex mutex;
  CompactionBudgetSource source;
};

PublishedMode& published() {
  static PublishedMode mode;
  return mode;
}

}  // namespace

void publish_chat_context_mode(CompactionContextMode mode, uint64_t manual_chars) {
  PublishedMode& p = published();
  std::lock_guard lock(p.mutex);
  p.source.mode = mode;
  p.source.manual_chars = mode == CompactionContextMode::manual ? manual_chars : 0;
}

CompactionBudgetSource chat_context_mode_value() {
  PublishedMode& p = published();
  std::lock_guard lock(p.mutex);
  return p.source;
}

}  // namespace sivo::operator_::kernel
