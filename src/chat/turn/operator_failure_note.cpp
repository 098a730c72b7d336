#include "chat/turn/operator_failure_note.h"

#include "chat/state/chat_state.h"

namespace sivo::chat {

void note_operator_failure(server::AppState& state, std::string_view text,
                           std::chrono::steady_clock::time_point now) {
  chat_state(state).operator_failures.note(text, now);
}

OperatorFailureNote operator_failure_note(server::AppState& state) {
  return chat_state(state).operator_failures.current();
}

}  // namespace sivo::chat
