#include "chat/web/web_answer_helpers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <numeric>

#include "chat/web/joined_tasks.h"
#include "chat/web/source_ranking.h"
#include "core/json_member.h"
#include "core/text.h"

namespace sivo::chat::web {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Indexes of `count` items ordered by their score, best first, ties in input order.
std::vector<size_t> rank_order(const std::vector<int>& scores) {
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&scores](size_t a, size_t b) { return scores[a] > scores[b]; });
  return order;
}

SearchHit hit_from_json(const json& source) {
  SearchHit hit;
  auto text_of = [&source](const char* key) {
    if (!source.is_object()) return std::string();
    auto it = source.find(key);
    return it != source.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  hit.title = text_of("title");
  hit.url = text_of("url");
  hit.snippet = text_of("snippet");
  hit.price = text_of("price");
  return hit;
}

}  // namespace

std::vector<SearchHit> order_sources_by_rank(std::string_view query, std::vector<SearchHit> hits) {
  std::vector<int> scores;
  scores.reserve(hits.size());
  for (const SearchHit& hit : hits) scores.push_back(rank_search_source(query, hit));
  std::vector<SearchHit> ordered;
  ordered.reserve(hits.size());
  for (size_t i : rank_order(scores)) ordered.push_back(std::move(hits[i]));
  return ordered;
}

json order_sources_by_rank(std::string_view query, const json& hits) {
  if (!hits.is_array()) return json::array();
  std::vector<int> scores;
  for (const json& source : hits) scores.push_back(rank_search_source(query, hit_from_json(source)));
  json ordered = json::array();
  for (size_t i : rank_order(scores)) ordered.push_back(hits[i]);
  return ordered;
}

bool looks_like_image_url(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kImageExtensions = {".jpg", ".jpeg", ".png", ".webp",
                                                                       ".gif", ".bmp",  ".svg", ".avif"};
  const std::string lower = text::ascii_lower(text::trim(text));
  return std::any_of(kImageExtensions.begin(), kImageExtensions.end(),
                     [&lower](std::string_view ext) { return lower.ends_with(ext); });
}

std::string wrap_search_tool_response(std::string_view query, std::string_view results) {
  std::string out = "<tool_response>\nsearch(";
  out.append(text::trim(query));
  out += ")\n";
  out.append(text::trim(results));
  out += "\n</tool_response>";
  return out;
}

std::vector<std::string> collect_source_urls(const json& sources) {
  std::vector<std::string> urls;
  if (!sources.is_array()) return urls;
  for (const json& source : sources) {
    std::string url = trimmed_text_member(source, "url");
    if (!url.empty()) urls.push_back(std::move(url));
  }
  return urls;
}

json filter_cited_images(const json& images, const std::vector<std::string>& cited_urls, std::string_view answer) {
  json kept = json::array();
  if (!images.is_array()) return kept;
  for (const json& image : images) {
    const std::string source_url = trimmed_text_member(image, "source_url");
    const std::string url = trimmed_text_member(image, "url");
    const bool cited = !source_url.empty() &&
                       std::find(cited_urls.begin(), cited_urls.end(), source_url) != cited_urls.end();
    const bool written = !url.empty() && answer.find(url) != std::string_view::npos;
    if (cited || written) kept.push_back(image);
  }
  return kept;
}

void push_unique_trimmed(std::set<std::string>& seen, std::vector<std::string>& list, std::string_view text) {
  std::string trimmed(text::trim(text));
  if (trimmed.empty() || !seen.insert(trimmed).second) return;
  list.push_back(std::move(trimmed));
}

std::optional<std::string> screenshot_target_url(std::string_view message) {
  auto first_word = [](std::string_view rest) {
    size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    return rest.substr(0, end);
  };
  size_t link = message.find("http://");
  if (link == std::string_view::npos) link = message.find("https://");
  if (link != std::string_view::npos) return normalize_site_url(first_word(message.substr(link)));

  static constexpr std::array<std::string_view, 4> kPhrases = {"screenshot of ", "screenshot ", "capture ",
                                                               "picture of "};
  const std::string lower = text::ascii_lower(message);
  for (std::string_view phrase : kPhrases) {
    const size_t at = lower.find(phrase);
    if (at == std::string::npos) continue;
    const std::string_view after = text::trim(std::string_view(lower).substr(at + phrase.size()));
    if (auto url = normalize_site_url(first_word(after))) return url;
  }
  return std::nullopt;
}

asio::awaitable<WebSearchOutcome> search_with_deadline(std::function<asio::awaitable<WebSearchOutcome>(std::string)> search,
                                                       std::string query, std::chrono::steady_clock::duration limit) {
  std::vector<TaskMaker<WebSearchOutcome>> makers;
  makers.push_back([search, query]() { return search(query); });
  auto finished = co_await run_joined<WebSearchOutcome>(std::move(makers), limit);
  if (!finished.empty() && finished[0]) co_return std::move(*finished[0]);
  co_return WebSearchOutcome{{}, "", "follow-up search timed out: " + query};
}

asio::awaitable<WebSearchOutcome> search_with_deadline(server::AppState& state, std::string query) {
  server::AppState* app = &state;
  std::function<asio::awaitable<WebSearchOutcome>(std::string)> search = [app](std::string q) {
    return search_web_backends(*app, std::move(q));
  };
  auto bounded = search_with_deadline(std::move(search), std::move(query));
  co_return co_await std::move(bounded);
}

}  // namespace sivo::chat::web
