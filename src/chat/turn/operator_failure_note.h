// The node's note of operator runs that ended with an error (kept in its chat state): how many did
// within the last window (600 seconds from the first of them) and the last one's words, cut to 140
// characters.
#pragma once

#include <chrono>
#include <string_view>

#include "chat/state/chat_notes.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

void note_operator_failure(server::AppState& state, std::string_view text,
                           std::chrono::steady_clock::time_point now);
OperatorFailureNote operator_failure_note(server::AppState& state);

}  // namespace sivo::chat
