#include "chat/turn/operator_failure_note.h"

#include <mutex>

#include "core/text.h"

namespace sivo::chat {
namespace {

struct Kept {
  std::mutex mutex;
  OperatorFailureNote note;
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

void note_operator_failure(std::string_view text, std::chrono::steady_clock::time_point now) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.note.failures == 0 || now - k.note.window_start >= kOperatorFailureWindow) {
    k.note.failures = 0;
    k.note.window_start = now;
  }
  ++k.note.failures;
  k.note.last = text::utf8_prefix_chars(text, kOperatorFailureTextChars);
}

OperatorFailureNote operator_failure_note() {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  return k.note;
}

}  // namespace sivo::chat
