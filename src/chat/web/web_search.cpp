#include "chat/web/web_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/html_text.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "http/async_fetch.h"
#include "http/percent_decode.h"
#include "server/app_state.h"
#include "server/outbound_fetch.h"
#include "server/source_links.h"

namespace sivo::chat::web {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kCacheLife = 900s;
constexpr size_t kCacheCap = 512;
constexpr size_t kMaxBytes = 2 * 1024 * 1024;
constexpr std::string_view kUserAgent = "Mozilla/5.0 (compatible; Sivo/1.0; +https://sivora.app)";

constexpr std::string_view kStopWords[] = {
    "the",  "and",  "for",  "are",   "was",   "were", "what", "which",  "who",     "whom",   "whose",
    "how",  "why",  "when", "where", "does",  "did",  "will", "would",  "could",   "should", "your",
    "you",  "with", "from", "into",  "about", "that", "this", "these",  "those",   "there",  "then",
    "than", "have", "has",  "had",   "can",   "get",  "got",  "latest", "current",
};

asio::awaitable<void> pause_for(Steady::duration d) {
  if (d <= Steady::duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string cache_key(std::string_view query) { return text::to_lower(text::trim(query)); }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The host of a URL for the loopback test: after "//", up to "/", "?" or "#", without a port.
std::string url_host(std::string_view url) {
  auto slashes = url.find("//");
  auto rest = slashes == std::string_view::npos ? url : url.substr(slashes + 2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.starts_with("[")) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

void store_in_cache(server::WebSearchState& s, const Clock& clock, const std::string& key,
                    const std::vector<SearchHit>& hits, std::string backend) {
  std::lock_guard lock(s.cache_mutex);
  auto now = clock.steady_now();
  for (auto it = s.cache.begin(); it != s.cache.end();) {
    if (now - it->second.stored >= kCacheLife) {
      s.cache_order.remove(it->first);
      it = s.cache.erase(it);
    } else {
      ++it;
    }
  }
  s.cache_order.remove(key);
  s.cache_order.push_front(key);
  s.cache[key] = server::CachedSearch{hits, now, std::move(backend)};
  // The cache is bounded: the least recently used answers go first.
  while (s.cache.size() > kCacheCap) {
    s.cache.erase(s.cache_order.back());
    s.cache_order.pop_back();
  }
}

std::optional<WebSearchOutcome> cached_answer(server::WebSearchState& s, const Clock& clock,
                                              const std::string& key) {
  std::lock_guard lock(s.cache_mutex);
  auto it = s.cache.find(key);
  if (it == s.cache.end() || clock.steady_now() - it->second.stored >= kCacheLife ||
      it->second.hits.empty()) {
    return std::nullopt;
  }
  s.cache_order.remove(key);
  s.cache_order.push_front(key);
  return WebSearchOutcome{it->second.hits, it->second.backend + ":cached", std::nullopt};
}

bool backend_paused(server::WebSearchState& s, const Clock& clock, const std::string& name) {
  std::lock_guard lock(s.pauses_mutex);
  auto it = s.backend_pauses.find(name);
  return it != s.backend_pauses.end() && clock.steady_now() < it->second;
}

void pause_backend(server::WebSearchState& s, const Clock& clock, const std::string& name,
                   const std::string& reason, int seconds) {
  log::out(fmt::format("[SearchHealth] {} is refusing this address ({}) - skipping it for {}s", name, reason,
                       seconds));
  std::lock_guard lock(s.pauses_mutex);
  s.backend_pauses[name] = clock.steady_now() + std::chrono::seconds(seconds);
}

HttpRequest engine_request(std::string url, std::chrono::seconds limit, bool with_language) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = {{"User-Agent", std::string(kUserAgent)}};
  if (with_language) r.headers.emplace_back("Accept-Language", "en-GB,en;q=0.9");
  r.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  r.total_timeout = limit;
  r.max_body_bytes = kMaxBytes;
  r.decode_content = true;
  return r;
}

double coverage_of(const std::vector<SearchHit>& hits, const std::vector<std::string>& words) {
  std::string all;
  for (size_t i = 0; i < hits.size() && i < 8; ++i) {
    all += text::to_lower(hits[i].title) + " " + text::to_lower(hits[i].snippet) + " ";
  }
  size_t found = 0;
  for (const auto& w : words) found += all.find(w) != std::string::npos ? 1 : 0;
  return words.empty() ? 1.0 : static_cast<double>(found) / static_cast<double>(words.size());
}

}  // namespace

json search_hit_json(const SearchHit& hit, std::string_view backend) {
  json j{{"title", hit.title}, {"url", hit.url}, {"snippet", hit.snippet}};
  if (!backend.starts_with("duckduckgo")) {
    j["thumbnail"] = hit.thumbnail;
    j["price"] = hit.price;
  }
  return j;
}

json search_hits_json(const std::vector<SearchHit>& hits, std::string_view backend) {
  json out = json::array();
  for (const auto& h : hits) out.push_back(search_hit_json(h, backend));
  return out;
}

std::string searxng_base_url_from(std::optional<std::string> setting) {
  std::string base(text::trim(setting.value_or("")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? "http://127.0.0.1:8089" : base;
}

std::string build_searxng_search_url(std::string_view base, std::string_view query) {
  return fmt::format("{}/search?q={}&format=json", base, http::percent_encode_component(query));
}

bool is_challenge_page(std::string_view page) {
  auto lower = text::ascii_lower(page);
  for (std::string_view m : {"captcha", "anomaly", "challenge-platform", "are you a robot"}) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> query_relevance_words(std::string_view query) {
  std::vector<std::string> words;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    auto w = text::to_lower(piece);
    piece.clear();
    if (text::char_count(w) < 3) return;
    if (std::find(std::begin(kStopWords), std::end(kStopWords), w) != std::end(kStopWords)) return;
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(std::move(w));
  };
  for (unsigned char c : query) {
    // Bytes of non-ASCII characters are taken as letters: the words of other scripts stay whole.
    if (std::isalnum(c) || c >= 0x80) {
      piece.push_back(static_cast<char>(c));
    } else {
      flush();
    }
  }
  flush();
  return words;
}

void drop_junk_search_hits(std::vector<SearchHit>& hits) {
  std::erase_if(
      hits, [](const SearchHit& h) { return h.url.empty() || server::is_search_page_or_file_link(h.url); });
}

std::string strip_html_text(std::string_view fragment) {
  return html::replace_entities(html::drop_tags(fragment), html::kSearchPageEntities);
}

std::optional<std::string> html_element_text(std::string_view block, std::string_view marker) {
  auto m = block.find(marker);
  if (m == std::string_view::npos) return std::nullopt;
  auto gt = block.find('>', m);
  if (gt == std::string_view::npos) return std::nullopt;
  auto end = block.find("</div>", gt);
  if (end == std::string_view::npos) return std::nullopt;
  return text::collapse_white_space(strip_html_text(block.substr(gt + 1, end - gt - 1)));
}

std::vector<SearchHit> parse_searxng_results(std::string_view body) {
  std::vector<SearchHit> hits;
  auto doc = parse_json_or_discarded(body);
  if (doc.is_discarded() || !doc.is_object()) return hits;
  auto it = doc.find("results");
  if (it == doc.end() || !it->is_array()) return hits;
  size_t n = 0;
  for (const auto& item : *it) {
    if (n++ >= 200) break;
    if (!item.is_object()) continue;
    SearchHit h;
    h.title = text_member_or(item, "title");
    h.url = text_member_or(item, "url");
    h.snippet = text_member_or(item, "content");
    h.thumbnail =
        item.contains("thumbnail") ? text_member_or(item, "thumbnail") : text_member_or(item, "img_src");
    h.price = text_member_or(item, "price");
    hits.push_back(std::move(h));
  }
  drop_junk_search_hits(hits);
  return hits;
}

std::vector<SearchHit> parse_brave_page(std::string_view page) {
  static constexpr std::string_view kMarker = "class=\"snippet svelte-";
  std::vector<SearchHit> hits;
  size_t at = page.find(kMarker);
  while (at != std::string_view::npos && hits.size() < 20) {
    size_t next = page.find(kMarker, at + kMarker.size());
    auto block = page.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    at = next;
    auto open_tag = block.substr(0, block.find('>'));
    if (open_tag.find("data-type=\"web\"") == std::string_view::npos) continue;
    auto href = block.find("href=\"");
    if (href == std::string_view::npos) continue;
    auto url_start = href + 6;
    auto url_end = block.find('"', url_start);
    if (url_end == std::string_view::npos) continue;
    SearchHit h;
    h.url = std::string(text::trim(strip_html_text(block.substr(url_start, url_end - url_start))));
    h.title = html_element_text(block, "search-snippet-title").value_or("");
    h.snippet = html_element_text(block, "class=\"content ").value_or("");
    if (h.url.empty() || h.title.empty()) continue;
    hits.push_back(std::move(h));
  }
  return hits;
}

DuckDuckGoPage parse_duckduckgo_page(std::string_view page) {
  static constexpr std::string_view kAnchor = "class=\"result__a\"";
  DuckDuckGoPage out;
  size_t pos = 0;
  while (out.hits.size() < 10) {
    auto cls = page.find(kAnchor, pos);
    if (cls == std::string_view::npos) break;
    auto tag_end = page.find('>', cls);
    if (tag_end == std::string_view::npos) {
      pos = cls + kAnchor.size();
      continue;
    }
    auto tag_start = page.rfind('<', cls);
    tag_start = tag_start == std::string_view::npos ? 0 : tag_start;
    auto tag = page.substr(tag_start, tag_end - tag_start);
    std::string link;
    auto href = tag.find("href=\"");
    if (href == std::string_view::npos) {
      // The link may sit before the class attribute, in an earlier part of the page.
      auto before = page.substr(0, cls);
      auto back = before.rfind("href=\"");
      if (back != std::string_view::npos) href = back, tag = page;
    }
    if (href != std::string_view::npos) {
      auto start = href + 6;
      auto end = tag.find('"', start);
      link = std::string(
          tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    }
    std::string url;
    if (auto u = link.find("uddg="); u != std::string::npos) {
      auto value = std::string_view(link).substr(u + 5);
      value = value.substr(0, value.find('&'));
      // A target whose bytes are no valid UTF-8 is no link.
      url = http::percent_decode_utf8(value).value_or(std::string());
    } else if (link.starts_with("//")) {
      url = "https:" + link;
    } else {
      url = link;
    }
    auto close = page.find("</a>", tag_end);
    if (close == std::string_view::npos) break;
    SearchHit h;
    h.title = strip_html_text(page.substr(tag_end + 1, close - tag_end - 1));
    auto after = page.substr(close, 700);
    if (auto s = after.find("result__snippet"); s != std::string_view::npos) {
      auto gt = after.find('>', s);
      auto lt = gt == std::string_view::npos ? std::string_view::npos : after.find("</", gt);
      if (lt != std::string_view::npos) h.snippet = strip_html_text(after.substr(gt + 1, lt - gt - 1));
    }
    h.url = std::move(url);
    pos = close + 4;
    if (h.title.empty() || h.url.empty()) continue;
    out.hits.push_back(std::move(h));
  }
  return out;
}

std::vector<SearchHit> parse_wikipedia_results(std::string_view body, std::string_view query) {
  std::vector<SearchHit> hits;
  auto doc = parse_json_or_discarded(body);
  if (!doc.is_object()) return hits;
  auto list = doc.contains(json::json_pointer("/query/search")) ? doc.at(json::json_pointer("/query/search"))
                                                                : json();
  if (!list.is_array()) return hits;
  auto words = query_relevance_words(query);
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    SearchHit h;
    h.title = text_member_or(item, "title");
    std::string path = h.title;
    std::replace(path.begin(), path.end(), ' ', '_');
    // The title is percent-encoded: a title holding "?", "#" or "&" still names its article.
    h.url = "https://en.wikipedia.org/wiki/" + http::percent_encode_component(path);
    std::string snippet = text_member_or(item, "snippet");
    snippet = replace_all(std::move(snippet), "<span class=\"searchmatch\">", "");
    snippet = replace_all(std::move(snippet), "</span>", "");
    h.snippet = html::replace_entities(std::move(snippet), html::kEncyclopediaSnippetEntities);
    if (!words.empty()) {
      auto hay = text::to_lower(h.title) + " " + text::to_lower(h.snippet);
      size_t found = 0;
      for (const auto& w : words) found += hay.find(w) != std::string::npos ? 1 : 0;
      bool keep = words.size() < 3 ? found == words.size() : found * 2 > words.size();
      if (!keep) continue;
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

asio::awaitable<std::vector<SearchHit>> search_wikipedia(server::AppState& state, std::string query) {
  auto url = fmt::format("{}/w/api.php?action=query&list=search&srsearch={}&srlimit=8&format=json&origin=*",
                         state.web_search.urls.wikipedia, http::percent_encode_component(query));
  auto answer =
      co_await http::fetch_awaitable(*state.http_client, engine_request(std::move(url), 10s, false));
  if (!answer || answer->head.status < 200 || answer->head.status > 299) co_return std::vector<SearchHit>{};
  co_return parse_wikipedia_results(answer->body, query);
}

// One SearXNG request with the 10-second limit: a SearXNG on this machine is asked directly, one
// elsewhere (an address from a setting) through the screened fetcher.
asio::awaitable<std::expected<HttpResponse, HttpError>> fetch_searxng(server::AppState& state,
                                                                      std::string url, bool local_searxng) {
  if (local_searxng) {
    auto request = engine_request(std::move(url), 10s, false);
    co_return co_await http::fetch_awaitable(*state.http_client, std::move(request));
  }
  PublicFetchRequest r{
      .url = std::move(url), .headers = {{"User-Agent", std::string(kUserAgent)}}, .total_timeout = 10s};
  auto fetched = co_await server::fetch_outside_url(state, std::move(r));
  if (!fetched) co_return std::unexpected(fetched.error());
  co_return std::move(fetched->response);
}

std::string searxng_base(server::AppState& state) {
  auto& s = state.web_search;
  std::lock_guard lock(s.searxng_mutex);
  if (s.urls.searxng.empty())
    s.urls.searxng = searxng_base_url_from(ProcessEnv::instance().get("SIVO_SEARXNG_URL"));
  return s.urls.searxng;
}

asio::awaitable<WebSearchOutcome> search_searxng_shopping(server::AppState& state, std::string query) {
  const std::string base = searxng_base(state);
  const auto host = url_host(base);
  const bool local_searxng = host == "127.0.0.1" || host == "localhost" || host == "::1";
  auto url = build_searxng_search_url(base, query) + "&categories=shopping";
  auto answer = co_await fetch_searxng(state, std::move(url), local_searxng);
  WebSearchOutcome out{{}, "searxng", std::nullopt};
  if (!answer || answer->head.status < 200 || answer->head.status > 299) co_return out;
  // The answer is outside text: read through the parse entry, whose depth limit keeps the dump
  // below from recursing through a document nested without end.
  auto parsed = parse_json(answer->body);
  if (!parsed) {
    out.error = "SearXNG shopping answer refused: " + parsed.error().message;
    log::out(fmt::format("[Search] {}", *out.error));
    co_return out;
  }
  json& doc = *parsed;
  if (!doc.is_object() || !doc.contains("results") || !doc["results"].is_array()) co_return out;
  // Only the first 12 items are taken, before the junk filter.
  auto& results = doc["results"];
  if (results.size() > 12) results.erase(results.begin() + 12, results.end());
  out.results = parse_searxng_results(dump_json(doc));
  co_return out;
}

std::vector<std::string> search_query_keywords(std::string_view query) {
  // Words that say how to search or where, not what the question is about.
  static constexpr std::array<std::string_view, 53> kKeywordStopWords = {
      "a",         "about",  "all",    "an",         "and",  "are",     "audio", "can",    "comments",
      "community", "cover",  "covers", "discussion", "find", "for",     "from",  "how",    "i",
      "if",        "is",     "it",     "listen",     "me",   "of",      "on",    "people", "podcast",
      "podcasts",  "reddit", "review", "reviews",    "say",  "show",    "tell",  "that",   "the",
      "their",     "them",   "they",   "this",       "to",   "twitter", "video", "videos", "watch",
      "what",      "when",   "where",  "who",        "why",  "with",    "x",     "youtube"};
  std::vector<std::string> words;
  std::string word;
  auto finish = [&words, &word] {
    if (word.size() >= 3 && !std::binary_search(kKeywordStopWords.begin(), kKeywordStopWords.end(), word))
      words.push_back(word);
    word.clear();
  };
  for (char c : query) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) {
      word += static_cast<char>(std::tolower(u));
      continue;
    }
    finish();
    if (words.size() >= 10) break;
  }
  if (words.size() < 10) finish();
  if (words.size() > 10) words.resize(10);
  return words;
}

asio::awaitable<WebSearchOutcome> search_web_backends(server::AppState& state, std::string query) {
  auto& s = state.web_search;
  const Clock& clock = *state.auth.clock;
  const std::string key = cache_key(query);
  if (auto cached = cached_answer(s, clock, key)) co_return std::move(*cached);

  // SearXNG: up to four attempts, backing off between them.
  const std::string base = searxng_base(state);
  const auto host = url_host(base);
  const bool local_searxng = host == "127.0.0.1" || host == "localhost" || host == "::1";
  for (int attempt = 0; attempt < 4; ++attempt) {
    {
      std::lock_guard lock(s.searxng_mutex);
      if (s.searxng_down_until && clock.steady_now() < *s.searxng_down_until) break;
    }
    if (attempt > 0) co_await pause_for(std::chrono::seconds(2 * attempt));
    const auto started = clock.steady_now();
    auto url = build_searxng_search_url(base, query);
    std::expected<HttpResponse, HttpError> answer =
        co_await fetch_searxng(state, std::move(url), local_searxng);
    if (!answer) {
      bool fast_timeout = answer.error().is_timeout() && clock.steady_now() - started < 1500ms;
      if (answer.error().is_connect() || answer.error().kind == HttpErrorKind::blocked || fast_timeout) {
        std::lock_guard lock(s.searxng_mutex);
        s.searxng_down_until = clock.steady_now() + 120s;
        break;
      }
      continue;
    }
    if (answer->head.status >= 500 && answer->head.status <= 599 && attempt == 0) continue;
    auto hits = parse_searxng_results(answer->body);
    if (hits.empty()) {
      int streak = ++s.searxng_empty_streak;
      if (streak >= 3) {
        log::out(
            fmt::format("[SearchHealth] SearXNG returned 0 results {} times in a row - backend likely WEDGED "
                        "(container up, "
                        "engines dead). DDG fallback is masking it.",
                        streak));
      }
      continue;
    }
    if (attempt <= 1) {
      auto words = query_relevance_words(query);
      if (!words.empty() && coverage_of(hits, words) < 0.34) {
        log::out(
            "[SearchHealth] top results cover few of the query's words (likely a rate-limited lone weak "
            "engine) - "
            "retrying for a better answer");
        continue;
      }
    }
    s.searxng_empty_streak = 0;
    store_in_cache(s, clock, key, hits, "searxng");
    co_return WebSearchOutcome{std::move(hits), "searxng", std::nullopt};
  }

  // Spacing: public searches start at least three seconds apart.
  Steady::duration wait{};
  {
    std::lock_guard lock(s.spacing_mutex);
    auto now = clock.steady_now();
    auto slot = s.spacing_slot && *s.spacing_slot > now ? *s.spacing_slot : now;
    wait = std::min<Steady::duration>(slot - now, 9s);
    s.spacing_slot = now + wait + 3s;
  }
  if (wait > Steady::duration::zero()) {
    log::out(
        fmt::format("[SearchHealth] spacing this search {}ms behind the last one so the engines keep "
                    "answering this address",
                    std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    co_await pause_for(wait);
  }

  if (!backend_paused(s, clock, "brave")) {
    auto url = fmt::format("{}/search?q={}&source=web", s.urls.brave, http::percent_encode_component(query));
    auto answer =
        co_await http::fetch_awaitable(*state.http_client, engine_request(std::move(url), 8s, true));
    if (answer) {
      int status = answer->head.status;
      if (status < 200 || status > 299) {
        pause_backend(s, clock, "brave", fmt::format("HTTP {}", status), 600);
      } else {
        auto hits = parse_brave_page(answer->body);
        if (hits.empty()) {
          if (is_challenge_page(answer->body)) {
            pause_backend(s, clock, "brave", "challenge page", 600);
          } else {
            pause_backend(s, clock, "brave", "HTTP 200 with no results in it", 15);
          }
        }
        drop_junk_search_hits(hits);
        if (!hits.empty()) {
          store_in_cache(s, clock, key, hits, "brave");
          co_return WebSearchOutcome{std::move(hits), "brave", std::nullopt};
        }
      }
    }
  }

  if (!backend_paused(s, clock, "duckduckgo")) {
    auto url = fmt::format("{}/html/?q={}", s.urls.duckduckgo, http::percent_encode_component(query));
    auto answer =
        co_await http::fetch_awaitable(*state.http_client, engine_request(std::move(url), 8s, false));
    if (answer) {
      int status = answer->head.status;
      auto page = parse_duckduckgo_page(answer->body);
      bool raw_hits = !page.hits.empty();
      auto hits = std::move(page.hits);
      drop_junk_search_hits(hits);
      if (!hits.empty()) {
        store_in_cache(s, clock, key, hits, "duckduckgo");
        co_return WebSearchOutcome{std::move(hits), "duckduckgo", std::nullopt};
      }
      bool challenge = is_challenge_page(answer->body);
      if (status < 200 || status > 299 || status == 202) {
        pause_backend(s, clock, "duckduckgo", fmt::format("HTTP {}", status), 600);
      } else if (!raw_hits && !challenge) {
        pause_backend(s, clock, "duckduckgo", "HTTP 200 with no results in it", 15);
      } else if (challenge) {
        pause_backend(s, clock, "duckduckgo", "challenge page", 600);
      }
    }
  }

  auto wiki_query = query;
  auto wiki = co_await search_wikipedia(state, std::move(wiki_query));
  if (!wiki.empty()) co_return WebSearchOutcome{std::move(wiki), "wikipedia", std::nullopt};
  co_return WebSearchOutcome{{}, "none", "all search backends unavailable"};
}

}  // namespace sivo::chat::web
