// The chat prompt's switches: whether the chat tool loop (and mid-answer search) is on, and the
// fixed session-hook list.
#pragma once

#include <string>
#include <vector>

#include "core/env.h"

namespace sivo::chat {

// SIVO_CHAT_TOOL_LOOP: on when unset; when set, on only for "1", "true", "yes", "on" or "enabled"
// (trimmed, any ASCII case).
bool chat_tool_loop_enabled(const Env& env = ProcessEnv::instance());

struct SessionHook {
  std::string event;
  std::string decision;  // "allow"
  std::string message;   // empty: no message
};

// on_session_start and on_session_end, both "allow" without a message.
std::vector<SessionHook> session_hooks();

}  // namespace sivo::chat
