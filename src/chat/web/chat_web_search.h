// The chat-facing web search: the general search, a shopping search in front for price questions,
// and follow-up searches aimed at discussions and at the platforms a question names, whose hits
// are kept only when they concern the question and merged in front of the others.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "chat/web/web_search.h"

namespace sivo::chat::web {

struct FollowUpTask {
  std::string query;
  std::string kind;  // "community" or "platform"
};

// True when the ASCII lower-cased question holds one of the shopping phrases.
bool is_price_query(std::string_view question);
// The trimmed question, then " term" for each term the lower-cased question does not contain.
std::string append_missing_terms(std::string_view question, const std::vector<std::string>& terms);
// The community task (when the question names a social or media platform), then the platform tasks.
std::vector<FollowUpTask> follow_up_search_tasks(std::string_view question);
// Whether a follow-up hit concerns the question: a model number of the question in its text, or
// enough of the question's keywords.
bool follow_up_hit_concerns(std::string_view question, const SearchHit& hit);

// Merges one finished follow-up task into the current list (kept hits in front, no repeated or
// empty URL, at most 12 once a task contributed); adds its source when it contributed.
void merge_follow_up_outcome(std::string_view question, const FollowUpTask& task, const WebSearchOutcome& outcome,
                             std::vector<SearchHit>& current, std::vector<std::string>& sources,
                             std::optional<std::string>& error);

// Never fails: an outcome with no hits carries the error text.
boost::asio::awaitable<WebSearchOutcome> search_web_for_chat(server::AppState& state, std::string question);

}  // namespace sivo::chat::web
