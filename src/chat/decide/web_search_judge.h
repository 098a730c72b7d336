// The web-search judge: a decision put to the chat lane on whether answering a question well needs
// a web search first. The model writes the answer it would give from its own knowledge, judges
// whether those words state the fact asked for, and whether that fact could have changed; the
// verdict follows from the two flags.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "chat/decide/decision_call.h"

namespace sivo::chat {

enum class WebNeed { search, no_search, undecided };

std::string_view web_need_name(WebNeed need);

// The schema of the judge's answer.
const nlohmann::json& web_need_schema();
// The judge's system prompt.
std::string_view web_need_prompt();

// The verdict of one answer text: undecided unless it parses as one JSON value whose two flags are
// booleans. Logs the model's own answer when it could not state it.
WebNeed read_web_need(std::string_view answer);

// Never fails: a failed call is undecided.
boost::asio::awaitable<WebNeed> judge_web_search_need(const DecisionLanes& lanes, std::string_view question,
                                                      std::string_view already_have, uint16_t port);

}  // namespace sivo::chat
