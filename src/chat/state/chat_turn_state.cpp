#include "chat/state/chat_turn_state.h"

#include <mutex>

namespace sivo::chat {
namespace {

// The one process-wide slot the chat turn plumbing keeps (its values are process-wide by nature:
// every turn of every transport counts in the same registry).
struct StateSlot {
  std::mutex mutex;
  std::shared_ptr<ChatTurnState> state;
};

StateSlot& slot() {
  static StateSlot instance;
  return instance;
}

}  // namespace

std::shared_ptr<ChatTurnState> chat_turn_state() {
  StateSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.state) s.state = std::make_shared<ChatTurnState>();
  return s.state;
}

void set_chat_turn_state(std::shared_ptr<ChatTurnState> state) {
  StateSlot& s = slot();
  std::lock_guard lock(s.mutex);
  s.state = std::move(state);
}

void reset_chat_turn_state_for_tests() { set_chat_turn_state(nullptr); }

}  // namespace sivo::chat
