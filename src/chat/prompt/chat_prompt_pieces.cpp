// The push rule of prompt pieces.
#include "chat/prompt/chat_prompt_pieces.h"

#include "core/text.h"

namespace sivo::chat {

void push_prompt_piece(std::string& into, std::string_view piece) {
  const std::string_view t = text::trim(piece);
  if (t.empty()) return;
  if (!into.empty()) into += "\n\n";
  into += t;
}

}  // namespace sivo::chat
