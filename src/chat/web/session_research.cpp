#include "chat/web/session_research.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "chat/web/chat_web_search.h"
#include "chat/web/source_ranking.h"
#include "chat/web/web_answer_helpers.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::chat::web {

namespace asio = boost::asio;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 8> kFollowUpMarkers = {" that ", " those ", " them ", " it ",
                                                              "redo",   "again",  "the list", "the same"};
constexpr std::array<std::string_view, 48> kContextStopWords = {
    "that", "this",  "with",   "from",   "have",  "your",  "just",   "like",    "what",     "would",
    "could", "should", "about", "there", "their", "will",  "want",   "need",    "some",     "them",
    "then", "than",  "were",   "been",   "being", "very",  "much",   "more",    "into",     "over",
    "also", "only",  "cant",   "dont",   "does",  "doesnt", "sounds", "think",  "know",     "make",
    "made", "each",  "please", "thanks", "actually", "really", "still", "sivo"};
constexpr std::array<std::string_view, 13> kDisputeWords = {"contract", "contracts", "consumer",  "scam",
                                                            "fraud",    "legal",     "lawyer",    "dispute",
                                                            "refund",   "withdrawal", "overpriced", "overcharged",
                                                            "rights"};
constexpr std::array<std::string_view, 6> kOgImageSelectors = {
    "property=\"og:image\"",     "property='og:image'",   "property=\"og:image:url\"",
    "property='og:image:url'", "name=\"twitter:image\"", "name='twitter:image'"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_blank_char(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool starts_http(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

ordered typed_event(std::string_view type) {
  ordered event = ordered::object();
  event["type"] = std::string(type);
  return event;
}

ordered info_event(std::string content) {
  ordered event = typed_event("info");
  event["content"] = std::move(content);
  return event;
}

std::string message_content(const json& message) {
  auto it = message.find("content");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The preview picture named by one meta selector at `spot` of the lower-cased body.
std::optional<std::string> meta_content_at(std::string_view body, std::string_view lower, size_t spot,
                                           size_t selector_size) {
  const size_t meta = lower.rfind("<meta", spot);
  const size_t begin = meta == std::string_view::npos ? spot : meta;
  const size_t close = lower.find('>', spot + selector_size);
  const size_t end = close == std::string_view::npos ? std::min(lower.size(), spot + selector_size + 600) : close + 1;
  const std::string_view tag_lower = lower.substr(begin, end - begin);
  const std::string_view tag = body.substr(begin, end - begin);
  for (char quote : {'"', '\''}) {
    const std::string key = std::string("content=") + quote;
    const size_t at = tag_lower.find(key);
    if (at == std::string_view::npos) continue;
    const size_t value_start = at + key.size();
    const size_t value_end = tag.find(quote, value_start);
    if (value_end == std::string_view::npos) return std::nullopt;
    return std::string(text::trim(tag.substr(value_start, value_end - value_start)));
  }
  return std::nullopt;
}

std::optional<std::string> shop_product_picture(std::string_view lower) {
  constexpr std::string_view kProductPath = "/media/catalog/product/";
  size_t from = 0;
  while (true) {
    const size_t spot = lower.find(kProductPath, from);
    if (spot == std::string_view::npos) return std::nullopt;
    const size_t http = lower.rfind("http", spot);
    const size_t begin = http == std::string_view::npos ? spot : http;
    size_t end = begin;
    while (end < lower.size() && lower[end] != '"' && lower[end] != '\'' && lower[end] != '<' &&
           !is_blank_char(static_cast<unsigned char>(lower[end])))
      ++end;
    const std::string_view candidate = lower.substr(begin, end - begin);
    if (starts_http(candidate) && looks_like_image_url(candidate) &&
        candidate.find("/placeholder/") == std::string_view::npos)
      return std::string(candidate);
    from = spot + kProductPath.size();
  }
}

struct StepRelay {
  std::mutex mutex;
  std::deque<std::string> steps;
  std::optional<ResearchOutcome> outcome;
  bool finished = false;
};

}  // namespace

std::string strip_links_for_query(std::string_view message) {
  std::string kept;
  std::string_view rest = message;
  while (true) {
    size_t at = std::string_view::npos;
    for (std::string_view start : {"http://", "https://", "www."}) at = std::min(at, rest.find(start));
    if (at == std::string_view::npos) {
      kept.append(rest);
      break;
    }
    kept.append(rest.substr(0, at));
    size_t end = at;
    while (end < rest.size() && !is_blank_char(static_cast<unsigned char>(rest[end])) &&
           static_cast<unsigned char>(rest[end]) < 0x80)
      ++end;
    rest = rest.substr(end);
  }
  std::string collapsed = text::collapse_white_space(kept);
  const bool has_word = std::any_of(collapsed.begin(), collapsed.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u >= 0x80;
  });
  if (!has_word) return std::string(text::trim(message));
  return std::string(text::trim(collapsed));
}

std::vector<std::string> follow_up_keywords(std::string_view lower_query, const std::vector<json>& earlier) {
  std::map<std::string, size_t> counts;
  size_t taken_messages = 0;
  for (auto it = earlier.rbegin(); it != earlier.rend() && taken_messages < 6; ++it) {
    if (it->value("role", "") != "user") continue;
    const std::string content = message_content(*it);
    if (text::trim(content).empty()) continue;
    ++taken_messages;
    size_t words = 0;
    size_t i = 0;
    while (i < content.size() && words < 400) {
      while (i < content.size() && is_blank_char(static_cast<unsigned char>(content[i]))) ++i;
      if (i >= content.size()) break;
      std::string word;
      while (i < content.size() && !is_blank_char(static_cast<unsigned char>(content[i]))) {
        const auto c = static_cast<unsigned char>(content[i]);
        if (std::isalnum(c) && c < 0x80) word += static_cast<char>(std::tolower(c));
        ++i;
      }
      ++words;
      if (word.size() < 4 || listed(kContextStopWords, word) || listed(kDisputeWords, word)) continue;
      if (lower_query.find(word) != std::string_view::npos) continue;
      ++counts[word];
    }
  }
  std::vector<std::pair<std::string, size_t>> ranked(counts.begin(), counts.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> keywords;
  for (size_t i = 0; i < ranked.size() && i < 4; ++i) keywords.push_back(ranked[i].first);
  return keywords;
}

ResearchQuery build_research_query(std::string_view message, const std::vector<json>& earlier, int local_year) {
  ResearchQuery out;
  const std::string base = strip_links_for_query(message);
  out.query = base;
  if (is_price_query(base) && base.find("202") == std::string::npos) {
    out.query = fmt::format("{} {}", base, local_year);
  } else {
    if (mentions_social_platform(base)) {
      out.query = append_missing_terms(out.query, {"discussion", "reviews"});
      out.notes.emplace_back(kCommunityNote);
    }
    if (mentions_media_platform(base)) {
      const std::string lower = text::ascii_lower(base);
      const bool audio = lower.find("podcast") != std::string::npos || lower.find("listen") != std::string::npos ||
                         lower.find("audio") != std::string::npos;
      out.query = append_missing_terms(out.query, audio ? std::vector<std::string>{"podcast", "transcript"}
                                                        : std::vector<std::string>{"youtube", "video"});
      out.notes.emplace_back(kMediaNote);
    }
  }
  const std::string lower = text::ascii_lower(out.query);
  const bool follow_up = lower.starts_with("that ") || lower.starts_with("it ") ||
                         std::any_of(kFollowUpMarkers.begin(), kFollowUpMarkers.end(),
                                     [&lower](std::string_view m) { return lower.find(m) != std::string::npos; });
  if (follow_up && !earlier.empty()) {
    const std::vector<std::string> keywords = follow_up_keywords(lower, earlier);
    if (!keywords.empty()) out.query = fmt::format("{} {}", out.query, fmt::join(keywords, " "));
  }
  return out;
}

json web_image(std::string_view picture, std::string_view title, std::string_view source_url) {
  json image = json::object();
  image["url"] = std::string(picture);
  image["img_src"] = std::string(picture);
  image["thumbnail_src"] = std::string(picture);
  const std::string_view named = text::trim(title);
  image["title"] = named.empty() ? std::string("Web image") : std::string(named);
  image["source_url"] = std::string(source_url);
  return image;
}

std::optional<std::string> page_picture_url(std::string_view body) {
  const std::string lower = text::ascii_lower(body);
  for (std::string_view selector : kOgImageSelectors) {
    const size_t spot = lower.find(selector);
    if (spot == std::string::npos) continue;
    std::optional<std::string> value = meta_content_at(body, lower, spot, selector.size());
    if (!value || !starts_http(*value)) continue;
    if (value->find("/placeholder/") != std::string::npos) break;
    return value;
  }
  return shop_product_picture(lower);
}

asio::awaitable<json> gather_web_images(const SessionResearchServices& services, const std::vector<SearchHit>& ranked) {
  json images = json::array();
  std::set<std::string> taken;
  auto take = [&images, &taken](const std::string& picture, std::string_view title, std::string_view source) {
    if (images.size() >= kMaxWebImages || !taken.insert(picture).second) return;
    images.push_back(web_image(picture, title, source));
  };
  for (size_t i = 0; i < ranked.size() && i < 10 && images.size() < kMaxWebImages; ++i) {
    const std::string url(text::trim(ranked[i].url));
    if (!url.empty() && looks_like_image_url(url)) take(url, ranked[i].title, url);
  }
  for (size_t i = 0; i < ranked.size() && i < 8 && images.size() < kMaxWebImages; ++i) {
    const std::string url(text::trim(ranked[i].url));
    if (url.empty() || looks_like_image_url(url) || !services.fetch_page) continue;
    std::optional<FetchedPage> page = co_await services.fetch_page(url);
    if (!page || text::ascii_lower(page->content_type).find("text/html") == std::string::npos) continue;
    if (std::optional<std::string> picture = page_picture_url(page->body)) take(*picture, ranked[i].title, url);
  }
  co_return images;
}

asio::awaitable<SessionResearch> run_session_research(const SessionResearchServices& services, std::string message,
                                                      std::vector<json> earlier, bool wants_pictures, int local_year,
                                                      TurnWebEventSend send, std::shared_ptr<CancelToken> cancel) {
  SessionResearch run;
  auto emit = [&send, &run](const ordered& event) -> asio::awaitable<bool> {
    if (run.ended) co_return false;
    const bool sent = co_await send(event);
    if (!sent) run.ended = true;
    co_return sent;
  };

  const ordered searching = typed_event("web_searching");
  co_await emit(searching);
  const ordered researching = info_event("Researching the web...\n");
  co_await emit(researching);
  const ResearchQuery query = build_research_query(message, earlier, local_year);
  if (!query.notes.empty()) {
    const ordered notes = info_event(fmt::format("{}\n", fmt::join(query.notes, " ")));
    co_await emit(notes);
  }
  if (run.ended) co_return run;

  // The loop runs as a task of its own; its steps are relayed here as they come, and a loop that
  // outlives the limit is left to finish in the background, its outcome dropped.
  auto relay = std::make_shared<StepRelay>();
  ResearchProgress progress = [relay](std::string step) {
    std::lock_guard lock(relay->mutex);
    relay->steps.push_back(std::move(step));
  };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto research = services.research;
  auto task = [research, relay, message, q = query.query, progress]() -> asio::awaitable<void> {
    std::optional<ResearchOutcome> outcome;
    try {
      if (research) outcome = co_await research(message, q, progress);
    } catch (const std::exception& e) {
      log::err(std::string("[Research] the research run failed: ") + e.what());
    }
    std::lock_guard lock(relay->mutex);
    relay->outcome = std::move(outcome);
    relay->finished = true;
  };
  asio::co_spawn(executor, task, asio::detached);

  const Clock& clock = *services.clock;
  const auto deadline = clock.steady_now() + services.limit;
  asio::steady_timer timer(executor);
  std::optional<ResearchOutcome> outcome;
  bool finished = false;
  while (true) {
    std::deque<std::string> steps;
    {
      std::lock_guard lock(relay->mutex);
      steps.swap(relay->steps);
      if (relay->finished) {
        finished = true;
        outcome = std::move(relay->outcome);
      }
    }
    for (std::string& step : steps) {
      ordered event = typed_event("research_step");
      event["step"] = std::move(step);
      co_await emit(event);
    }
    if (run.ended) co_return run;
    if (!finished && cancel && cancel->is_cancelled()) {
      log::out("[Research] stopped with the turn - the research run is left behind");
      co_return run;
    }
    const auto now = clock.steady_now();
    if (finished || now >= deadline) break;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(services.step_poll, deadline - now));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!finished) {
    ResearchOutcome late;
    late.source = "timeout";
    late.error = "web search timed out before returning sources";
    late.searches = {query.query};
    outcome = std::move(late);
  }
  if (!outcome) outcome = ResearchOutcome{};

  if (outcome->searches.size() >= 2)
    log::out(fmt::format("[Research] chat answer built from {} searches", outcome->searches.size()));
  if (outcome->error && outcome->hits.empty()) {
    const ordered unavailable = info_event(fmt::format("Web research unavailable: {}\n", *outcome->error));
    co_await emit(unavailable);
    co_return run;
  }
  run.ranked = order_sources_by_rank(message, outcome->hits);
  run.cards = search_source_cards(run.ranked, message);
  if (!run.cards.empty()) {
    ordered sources = typed_event("web_sources");
    sources["sources"] = run.cards;
    co_await emit(sources);
  }
  if (run.ended) co_return run;
  if (wants_pictures) run.images = co_await gather_web_images(services, run.ranked);
  const ordered found =
      info_event(fmt::format("Web research found {} source(s) via {}.\n", outcome->hits.size(), outcome->source));
  co_await emit(found);
  run.outcome = std::move(outcome);
  co_return run;
}

}  // namespace sivo::chat::web
