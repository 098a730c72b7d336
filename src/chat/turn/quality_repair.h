// The one repair call of a local socket answer that failed the quality check: the model is asked
// to rewrite its last answer, told why it failed, with the recent conversation and the person's own
// words; the rewrite stands only when it passes the guard and the check.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

inline constexpr size_t kRepairHistoryMessages = 12;
inline constexpr uint32_t kRepairMaxTokens = 256;

// The rules the rewrite follows, added after the chat system prompt.
std::string_view quality_repair_contract();

// The rewrite instruction: the reason the answer failed, then the person's latest message quoted.
// Its words are the node's own, never an answer's.
std::string quality_repair_instruction(std::string_view reason, std::string_view person_words);

// The repair request's messages: the system prompt with the contract, the request's user and
// assistant messages (the last 12 when there are 13 or more), the failed answer, and the rewrite
// instruction naming the reason and quoting the person's latest message.
nlohmann::json quality_repair_messages(std::string_view system_prompt,
                                       const std::vector<nlohmann::json>& request, std::string_view answer,
                                       std::string_view reason);

}  // namespace sivo::chat
