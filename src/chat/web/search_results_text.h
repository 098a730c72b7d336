// The node's web search as one text, for the operator's web_search tool: one block per hit (a
// bullet line with the title and the address, then the snippet indented below it), at most
// eight, cut to the tool-output cap; a search that found nothing says so, or says what failed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "chat/web/web_search.h"

namespace sivo::chat::web {

inline constexpr size_t kSearchTextMaxHits = 8;

std::string search_results_text(std::string_view query, const WebSearchOutcome& outcome);

// The node's backend chain for the query, as that text. Never fails: failures are texts.
boost::asio::awaitable<std::string> search_web_results(server::AppState& state, std::string query);

}  // namespace sivo::chat::web
