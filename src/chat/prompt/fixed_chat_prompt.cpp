#include "chat/prompt/fixed_chat_prompt.h"

#include "sivo_chat_prompt_embedded.h"

namespace sivo::chat {

std::string fixed_chat_system_prompt() {
  std::string text(prompt_resources::fixed_persona_txt());
  text += "\n\n";
  text += prompt_resources::self_knowledge_txt();
  return text;
}

}  // namespace sivo::chat
