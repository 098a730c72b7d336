#include "chat/web/search_results_text.h"

#include "screens/tool_output_caps.h"

namespace sivo::chat::web {

std::string search_results_text(std::string_view query, const WebSearchOutcome& outcome) {
  if (outcome.results.empty()) {
    if (outcome.error) return "Search error: " + *outcome.error;
    return "No results found for: " + std::string(query);
  }
  std::string text;
  for (size_t i = 0; i < outcome.results.size() && i < kSearchTextMaxHits; ++i) {
    const SearchHit& hit = outcome.results[i];
    if (i > 0) text += "\n";
    text += "• " + hit.title + " — " + hit.url + "\n  " + hit.snippet;
  }
  return screens::truncate_tool_output(text, false);
}

boost::asio::awaitable<std::string> search_web_results(server::AppState& state, std::string query) {
  const WebSearchOutcome outcome = co_await search_web_backends(state, query);
  co_return search_results_text(query, outcome);
}

}  // namespace sivo::chat::web
