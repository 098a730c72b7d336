// Memory in the chat turn: the facts a "remember" request states, stored before the turn is
// answered; and the recall of the turn with
// its support check (for a question about the person's own past, a small model says whether the
// recalled notes really answer it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/decide/bounded_read.h"
#include "chat/reply/directive_injection.h"
#include "chat/state/message_signals.h"
#include "db/memory/memory_access.h"

namespace sivo::chat {

// Trims, drops a leading "the " or "that ", strips outer punctuation and quotes.
std::string clean_fact_text(std::string_view text);
// One fact found in a message: the agent it is for, its fixed key (none: the store derives one)
// and its text.
struct LearnedFact {
  std::string agent_id;
  std::optional<std::string> key;
  std::string text;
};
// The facts a message asks to be remembered, in order; `agent_ids` are the configured agents that
// a fact can be addressed to. A question about what was remembered, or a negated request ("don't
// remember ..."), gives none.
std::vector<LearnedFact> find_user_facts(std::string_view message, const std::vector<std::string>& agent_ids);
// The ids of the account's configured agents in list order (the settings key `agents`), or of the
// built-in agents when the account has no list or its list cannot be read (blocking).
std::vector<std::string> configured_agent_ids(db::Database& db, const RequestContext* ctx);
// Stores each fact as "Remembered: <text>", type "facts", for the current account (blocking); the
// number stored.
size_t learn_user_facts_from_message(const db::MemoryAccess& m, std::string_view message,
                                     const std::vector<std::string>& agent_ids = {});

// The recall query: the question, with each recall topic it does not already contain appended.
std::string recall_query(std::string_view question, const std::vector<std::string>& recall_topics);

// Whether a later reading of the message asks about the person's own past and a personal recall
// on its query (the question with its recall topics) finds stored entries: a turn asked that way
// keeps web research back for what its memory holds. Counts no recall (blocking).
bool late_record_recalls_own_past(const db::MemoryAccess& m, std::string_view question, const MessageSignals& late);

// The services the check uses: the blocking recall and the small-model read.
struct RecallSupportServices {
  std::function<boost::asio::awaitable<std::optional<nlohmann::json>>(std::string query, bool personal)>
      recall;
  SemanticReader read;
  uint16_t chat_port = 0;
  std::chrono::milliseconds limit{12000};
};
boost::asio::awaitable<RecallCheck> recall_and_check_support(const RecallSupportServices& services,
                                                             std::string question, MessageSignals signals);

}  // namespace sivo::chat
