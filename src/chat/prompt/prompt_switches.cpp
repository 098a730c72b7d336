// The chat prompt's switches.
#include "chat/prompt/prompt_switches.h"

#include "core/env_table.h"
#include "core/text.h"

namespace sivo::chat {

bool chat_tool_loop_enabled(const Env& env) { return env::on(env, "SIVO_CHAT_TOOL_LOOP"); }

std::vector<SessionHook> session_hooks() {
  return {{"on_session_start", "allow", ""}, {"on_session_end", "allow", ""}};
}

}  // namespace sivo::chat
