#include "chat/state/message_signals.h"

namespace sivo::chat {

MessageSignals new_message_signals(std::string reason, std::chrono::steady_clock::time_point made_at) {
  MessageSignals signals;
  signals.no_read_reason = std::move(reason);
  signals.made_at = made_at;
  return signals;
}

}  // namespace sivo::chat
