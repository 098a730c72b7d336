// Small rules around answers built from web results: ordering sources by rank, recognising
// picture links and shopping questions, the tool-response wrapper of a search, which pictures may
// sit beside an answer (only those of sources it cited or addresses it wrote), collecting texts
// once each, a search bounded to six seconds, and the site a screenshot request names.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat/web/web_search.h"

namespace sivo::chat::web {

// The hits by rank_search_source for the query, best first; equal ranks keep their order.
std::vector<SearchHit> order_sources_by_rank(std::string_view query, std::vector<SearchHit> hits);
nlohmann::json order_sources_by_rank(std::string_view query, const nlohmann::json& hits);

// The trimmed, lower-cased text ends in a picture extension.
bool looks_like_image_url(std::string_view text);
// "<tool_response>\nsearch({query})\n{results}\n</tool_response>", both trimmed.
std::string wrap_search_tool_response(std::string_view query, std::string_view results);
// The trimmed, non-empty "url" strings of the sources, in order.
std::vector<std::string> collect_source_urls(const nlohmann::json& sources);
// The pictures whose "source_url" is cited or whose "url" appears in the answer, in order.
nlohmann::json filter_cited_images(const nlohmann::json& images, const std::vector<std::string>& cited_urls,
                                   std::string_view answer);

// Adds the trimmed text to `list` (and `seen`) when it is not blank and not seen before.
void push_unique_trimmed(std::set<std::string>& seen, std::vector<std::string>& list, std::string_view text);

// The website a message asks to have photographed: a link in it, else the word after a screenshot
// phrase when it is a usable site.
std::optional<std::string> screenshot_target_url(std::string_view message);

// The search's outcome, or after `limit` an outcome with no hits and the time-out error.
inline constexpr std::chrono::seconds kFollowUpSearchLimit{6};
boost::asio::awaitable<WebSearchOutcome> search_with_deadline(
    std::function<boost::asio::awaitable<WebSearchOutcome>(std::string)> search, std::string query,
    std::chrono::steady_clock::duration limit = kFollowUpSearchLimit);
boost::asio::awaitable<WebSearchOutcome> search_with_deadline(server::AppState& state, std::string query);

}  // namespace sivo::chat::web
