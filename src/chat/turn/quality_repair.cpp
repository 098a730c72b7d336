#include "chat/turn/quality_repair.h"

#include <fmt/format.h>

#include "chat/turn/session_utilities.h"

namespace sivo::chat {

using json = nlohmann::json;

std::string_view quality_repair_contract() {
  return "Quality repair contract: rewrite only the final answer to the latest user. Use the recent "
         "conversation "
         "context. Do not mention validation, repair, models, engines, prompts, or internal checks. Do not "
         "copy the "
         "user's wording as the answer. Do not repeat an earlier assistant answer. If the latest user asks "
         "what to "
         "say, give actual wording. If they ask for recall, answer from prior turns. Do not ask for the core "
         "message "
         "or goal again unless the latest user explicitly asks you to collect it. Be warm, useful, and "
         "direct.\n\n"
         "LANGUAGE: write every word of your answer in the language of the person's own latest message, "
         "which is "
         "quoted at the end of this request. Read that message, see which language it is in, and answer in "
         "that "
         "one. This contract is written in English; that says nothing about which language to answer in.";
}

std::string quality_repair_instruction(std::string_view reason, std::string_view person_words) {
  return fmt::format("Rewrite your last answer because it failed this quality check: {}. Answer using the "
                     "conversation above. Return only the improved answer, and do not ask another setup "
                     "question.\n\nThis is what the person actually wrote, in their own words and their own "
                     "language. Answer THIS, in the language of THIS text:\n{}",
                     reason, person_words);
}

json quality_repair_messages(std::string_view system_prompt, const std::vector<json>& request,
                             std::string_view answer, std::string_view reason) {
  std::vector<json> talk;
  std::string latest_user;
  auto it = request.begin();
  while (std::optional<json> m = next_chat_message(it, request.end())) {
    if ((*m)["role"] == "user" && m->contains("content") && (*m)["content"].is_string())
      latest_user = (*m)["content"];
    talk.push_back(std::move(*m));
  }
  if (talk.size() > kRepairHistoryMessages) talk.erase(talk.begin(), talk.end() - kRepairHistoryMessages);
  json messages = json::array();
  messages.push_back(
      {{"role", "system"},
       {"content", std::string(system_prompt) + "\n\n" + std::string(quality_repair_contract())}});
  for (json& m : talk) messages.push_back(std::move(m));
  messages.push_back({{"role", "assistant"}, {"content", answer}});
  messages.push_back({{"role", "user"}, {"content", quality_repair_instruction(reason, latest_user)}});
  return messages;
}

}  // namespace sivo::chat
