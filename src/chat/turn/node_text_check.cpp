// The node-text check of a finished answer.
#include "chat/turn/node_text_check.h"

#include <nlohmann/json.hpp>

#include "chat/prompt/chat_system_prompt.h"

namespace sivo::chat {

std::vector<std::string> known_node_texts() { return chat_prompt_fixed_texts(); }

NodeTextRemoval strip_node_texts(std::string_view answer, const nlohmann::json& request_messages) {
  std::vector<std::string> texts = node_texts_of_request(request_messages);
  for (std::string& t : known_node_texts()) texts.push_back(std::move(t));
  return remove_node_texts(answer, texts, person_text_of_request(request_messages));
}

}  // namespace sivo::chat
