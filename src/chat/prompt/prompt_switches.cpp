// The chat prompt's switches.
#include "chat/prompt/prompt_switches.h"

#include "core/text.h"

namespace sivo::chat {

bool chat_tool_loop_enabled(const Env& env) {
  const auto raw = env.get("SIVO_CHAT_TOOL_LOOP");
  if (!raw) return true;
  const std::string v = text::ascii_lower(text::trim(*raw));
  return v == "1" || v == "true" || v == "yes" || v == "on" || v == "enabled";
}

std::vector<SessionHook> session_hooks() {
  return {{"on_session_start", "allow", ""}, {"on_session_end", "allow", ""}};
}

}  // namespace sivo::chat
