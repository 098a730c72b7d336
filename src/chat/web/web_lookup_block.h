// The web lookup block a chat turn hands to the model: one plain search for the query, its first
// six hits as numbered lines, and a strict instruction to answer only from them (or, without
// hits, to say the lookup found nothing rather than answer from memory).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "chat/web/web_search.h"

namespace sivo::chat::web {

// The text in double quotes, quotes, backslashes and control characters escaped with a backslash
// (the form the search log lines show queries and errors in).
std::string search_log_quoted(std::string_view s);

// The block's text for a finished search of `query` (pure: the formatting alone).
std::string format_web_lookup_block(std::string_view query, const WebSearchOutcome& outcome);

boost::asio::awaitable<std::string> build_web_lookup_block(server::AppState& state, std::string query);

}  // namespace sivo::chat::web
