// The node-text check of a finished answer.
#include "chat/turn/node_text_check.h"

#include <nlohmann/json.hpp>

#include "chat/prompt/chat_system_prompt.h"
#include "chat/turn/answer_continuation.h"
#include "chat/turn/reply_tool_calls.h"
#include "chat/web/web_lookup_block.h"

namespace sivo::chat {

std::vector<std::string> known_node_texts() {
  std::vector<std::string> texts = chat_prompt_fixed_texts();
  // What the node hands the model after a tool or a search ran, its web lookup block and its
  // notes about short answers are written for the model alone.
  texts.push_back(tool_result_message("", "", true));
  texts.push_back(search_result_message("", "", ""));
  texts.push_back(web::format_web_lookup_block("", web::WebSearchOutcome{}));
  texts.emplace_back(kLittleProgressNudge);
  texts.emplace_back(kStuckNudge);
  return texts;
}

NodeTextRemoval strip_node_texts(std::string_view answer, const nlohmann::json& request_messages) {
  std::vector<std::string> texts = node_texts_of_request(request_messages);
  for (std::string& t : known_node_texts()) texts.push_back(std::move(t));
  return remove_node_texts(answer, texts, person_text_of_request(request_messages));
}

}  // namespace sivo::chat
