// Each node's web search values: the base addresses of the fixed-host engines (tests point them
// at stand-ins) and the search health the searches share (answer cache, SearXNG pause and empty
// streak, public engine pauses, the spacing slot). Each value has its own lock, held only for a
// few map operations, never across a request or a sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sivo::server {

struct WebEngineUrls {
  std::string brave = "https://search.brave.com";
  std::string duckduckgo = "https://html.duckduckgo.com";
  std::string wikipedia = "https://en.wikipedia.org";
  std::string open_meteo = "https://api.open-meteo.com";
  std::string weather_fallback = "https://wttr.in";
  // Empty: read SIVO_SEARXNG_URL once (default http://127.0.0.1:8089).
  std::string searxng;
};

// One web search hit; a field the backend does not supply is empty.
struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;
  std::string thumbnail;
  std::string price;
  bool operator==(const SearchHit&) const = default;
};

struct CachedSearch {
  std::vector<SearchHit> hits;
  std::chrono::steady_clock::time_point stored;
  std::string backend;
};

struct WebSearchState {
  using Instant = std::chrono::steady_clock::time_point;

  WebEngineUrls urls;

  // Answers by key, with the keys in use order (most recent first) so the oldest goes first once
  // the cache is full.
  std::mutex cache_mutex;
  std::map<std::string, CachedSearch> cache;
  std::list<std::string> cache_order;

  std::mutex searxng_mutex;
  std::optional<Instant> searxng_down_until;
  std::atomic<int> searxng_empty_streak{0};

  std::mutex pauses_mutex;
  std::map<std::string, Instant> backend_pauses;

  std::mutex spacing_mutex;
  std::optional<Instant> spacing_slot;
};

}  // namespace sivo::server
