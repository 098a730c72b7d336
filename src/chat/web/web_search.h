// The web search of the whole node: a chain of backends in a fixed order (a self-hosted SearXNG,
// then Brave Search's results page, DuckDuckGo's HTML endpoint and the English Wikipedia search
// API), with the health rules that keep the public engines answering this machine: a fifteen-
// minute answer cache, public searches spaced three seconds apart, pauses for an engine that
// refuses us, and a notice when SearXNG runs but finds nothing. The page parsers and small text
// rules are exposed for their tests and for the research loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/web_search_state.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat::web {

using server::SearchHit;

struct WebSearchOutcome {
  std::vector<SearchHit> results;
  std::string backend;  // "searxng", "brave", "duckduckgo", "wikipedia", "<name>:cached" or "none"
  std::optional<std::string> error;
};

// The hit as JSON: every key for most backends; DuckDuckGo hits carry title, url and snippet only.
nlohmann::json search_hit_json(const SearchHit& hit, std::string_view backend);
nlohmann::json search_hits_json(const std::vector<SearchHit>& hits, std::string_view backend);

boost::asio::awaitable<WebSearchOutcome> search_web_backends(server::AppState& state, std::string query);
boost::asio::awaitable<std::vector<SearchHit>> search_wikipedia(server::AppState& state, std::string query);
// SearXNG's shopping category for the query (its first 12 hits, junk removed); no hits on any
// failure, and an error when SearXNG answered with JSON the parse entry refuses (nested too
// deeply, say). It neither retries, nor paces, nor counts towards SearXNG's health.
boost::asio::awaitable<WebSearchOutcome> search_searxng_shopping(server::AppState& state, std::string query);
// The lower-cased words of at least 3 characters that are not stop words, at most 10, in order.
std::vector<std::string> search_query_keywords(std::string_view query);

std::string searxng_base_url_from(std::optional<std::string> setting);
std::string build_searxng_search_url(std::string_view base, std::string_view query);

bool is_challenge_page(std::string_view page);
std::vector<std::string> query_relevance_words(std::string_view query);
void drop_junk_search_hits(std::vector<SearchHit>& hits);
std::string strip_html_text(std::string_view fragment);
std::optional<std::string> html_element_text(std::string_view block, std::string_view marker);

std::vector<SearchHit> parse_searxng_results(std::string_view body);
std::vector<SearchHit> parse_brave_page(std::string_view page);
struct DuckDuckGoPage {
  std::vector<SearchHit> hits;  // before the junk filter
};
DuckDuckGoPage parse_duckduckgo_page(std::string_view page);
// Hits of the Wikipedia search API answer, with the relevance filter for `query` applied.
std::vector<SearchHit> parse_wikipedia_results(std::string_view body, std::string_view query);

}  // namespace sivo::chat::web
