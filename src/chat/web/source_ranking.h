// Small fixed rules for judging and showing search hits: the source score and the source card,
// the price tests, the media platform test, the snippet cleaner and the typed-address normaliser.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/web_search_state.h"

namespace sivo::chat::web {

using server::SearchHit;

// Higher is better; -1000 for a search page or a file link.
int rank_search_source(std::string_view question, const SearchHit& hit);

// One card per hit with a URL, numbered by the hit's place in the list (from 1).
nlohmann::json search_source_cards(const std::vector<SearchHit>& hits, std::string_view question);

bool mentions_price_figure(std::string_view text);
bool hits_bear_prices(const std::vector<SearchHit>& hits);
bool mentions_media_platform(std::string_view question);
bool mentions_social_platform(std::string_view question);
std::string clean_html_snippet(std::string_view text);
std::optional<std::string> normalize_site_url(std::string_view text);

}  // namespace sivo::chat::web
