#include "chat/web/chat_web_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "chat/web/joined_tasks.h"
#include "chat/web/source_ranking.h"
#include "chat/web/web_answer_helpers.h"
#include "chat/web/web_lookup_block.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/time.h"
#include "server/app_state.h"

namespace sivo::chat::web {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kShoppingPhrases[] = {"price",    "prices",   "cost",      "how much",     "buy",
                                                 "budget",   "cheapest", "deal",      "deals",        "in stock",
                                                 "retailer", "parts for", "pick the parts", "find me", "shop"};
constexpr size_t kMergeCap = 12;
constexpr auto kFollowUpLimit = 6s;

bool names_x(std::string_view lower) {
  return text::contains(lower, "twitter") || text::contains(lower, "tweet") ||
         text::contains(lower, "tweets") || text::contains(lower, "x.com");
}

// Runs of ASCII letters and digits holding both, of at least 3 characters (model numbers).
std::vector<std::string> model_numbers(std::string_view lower_question) {
  std::vector<std::string> out;
  std::string run;
  auto flush = [&] {
    const bool letter = std::any_of(run.begin(), run.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    const bool digit = std::any_of(run.begin(), run.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (run.size() >= 3 && letter && digit) out.push_back(run);
    run.clear();
  };
  for (char c : lower_question) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      run += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

}  // namespace

bool is_price_query(std::string_view question) {
  const std::string lower = text::ascii_lower(question);
  return std::any_of(std::begin(kShoppingPhrases), std::end(kShoppingPhrases),
                     [&](std::string_view p) { return text::contains(lower, p); });
}

std::string append_missing_terms(std::string_view question, const std::vector<std::string>& terms) {
  std::string out(text::trim(question));
  const std::string lower = text::ascii_lower(question);
  for (const auto& term : terms) {
    if (!text::contains(lower, term)) out += " " + term;
  }
  return out;
}

std::vector<FollowUpTask> follow_up_search_tasks(std::string_view question) {
  const std::string lower = text::ascii_lower(question);
  std::vector<FollowUpTask> tasks;
  const bool social = mentions_social_platform(question);
  const bool media = mentions_media_platform(question);
  if (social || media) {
    std::vector<std::string> terms;
    if (social) {
      terms.insert(terms.end(), {"discussion", "reviews"});
      if (!text::contains(lower, "reddit") && !text::contains(lower, "forum")) terms.push_back("reddit");
      if (names_x(lower)) terms.push_back("x");
    }
    if (media) {
      if (!text::contains(lower, "youtube") && !text::contains(lower, "youtu.be")) terms.push_back("youtube");
      if (text::contains(lower, "podcast") || text::contains(lower, "listen") ||
          text::contains(lower, "audio")) {
        terms.insert(terms.end(), {"podcast", "transcript"});
      }
    }
    tasks.push_back({append_missing_terms(question, terms), "community"});
  }
  std::vector<std::string> platform;
  if (text::contains(lower, "reddit"))
    platform.push_back("site:reddit.com " + append_missing_terms(question, {"discussion"}));
  if (text::contains(lower, "youtube") || text::contains(lower, "youtu.be")) {
    platform.push_back("site:youtube.com " + append_missing_terms(question, {"video"}));
  }
  if (names_x(lower)) {
    const auto body = append_missing_terms(question, {"discussion", "posts"});
    platform.push_back("site:x.com " + body);
    platform.push_back("site:twitter.com " + body);
  }
  if (text::contains(lower, "podcast") || text::contains(lower, "podcasts") ||
      text::contains(lower, "listen to") || text::contains(lower, "audio")) {
    platform.push_back(append_missing_terms(question, {"podcast"}) + " podcast transcript");
    platform.push_back("site:podcasts.apple.com " + append_missing_terms(question, {"podcast"}));
  }
  std::set<std::string> seen;
  for (const auto& task : tasks) seen.insert(std::string(text::trim(task.query)));
  std::vector<std::string> queries;
  for (const auto& query : platform) push_unique_trimmed(seen, queries, query);
  for (auto& query : queries) tasks.push_back({std::move(query), "platform"});
  return tasks;
}

bool follow_up_hit_concerns(std::string_view question, const SearchHit& hit) {
  const std::string hit_text = text::to_lower(hit.title + " " + hit.url + " " + hit.snippet);
  if (text::trim(hit_text).empty()) return false;
  const std::string lower_question = text::ascii_lower(text::trim(question));
  for (const auto& number : model_numbers(lower_question)) {
    if (text::contains(hit_text, number)) return true;
  }
  const auto keywords = search_query_keywords(question);
  if (keywords.empty()) return false;
  const size_t found = std::count_if(keywords.begin(), keywords.end(),
                                     [&](const auto& k) { return text::contains(hit_text, k); });
  return found >= 2 || (found == 1 && keywords.size() < 3);
}

void merge_follow_up_outcome(std::string_view question, const FollowUpTask& task, const WebSearchOutcome& outcome,
                             std::vector<SearchHit>& current, std::vector<std::string>& sources,
                             std::optional<std::string>& error) {
  std::vector<SearchHit> kept;
  for (const auto& hit : outcome.results) {
    if (follow_up_hit_concerns(question, hit)) kept.push_back(hit);
  }
  if (kept.empty()) {
    if (current.empty() && !error && outcome.error) error = outcome.error;
    return;
  }
  std::vector<SearchHit> merged;
  std::set<std::string> taken;
  auto take = [&](const SearchHit& hit) {
    if (merged.size() >= kMergeCap) return;
    std::string url(text::trim(hit.url));
    if (url.empty() || !taken.insert(url).second) return;
    merged.push_back(hit);
  };
  for (const auto& hit : kept) take(hit);
  for (const auto& hit : current) take(hit);
  current = std::move(merged);
  sources.push_back(outcome.backend + ":" + task.kind);
}

boost::asio::awaitable<WebSearchOutcome> search_web_for_chat(server::AppState& state, std::string question) {
  const Clock& clock = *state.auth.clock;
  const auto started = clock.steady_now();
  std::string general_query = question;
  WebSearchOutcome general = co_await search_web_backends(state, std::move(general_query));
  std::vector<SearchHit> current = std::move(general.results);
  std::vector<std::string> sources = {general.backend};
  std::optional<std::string> error = general.error;

  if (is_price_query(question) || hits_bear_prices(current)) {
    std::string shopping_query = question;
    WebSearchOutcome shopping = co_await search_searxng_shopping(state, std::move(shopping_query));
    // A shopping request that fails leaves the hits as they are; its refusal is only logged.
    if (!shopping.results.empty()) {
      shopping.results.insert(shopping.results.end(), current.begin(), current.end());
      current = std::move(shopping.results);
    }
  }

  const auto tasks = follow_up_search_tasks(question);
  std::vector<TaskMaker<WebSearchOutcome>> makers;
  for (const auto& task : tasks) {
    server::AppState* app = &state;
    std::string query = task.query;
    makers.push_back([app, query]() { return search_with_deadline(*app, query); });
  }
  // Each search bounds itself; the join's own limit only guards against one that never returns.
  auto finished = co_await run_joined<WebSearchOutcome>(std::move(makers), kFollowUpLimit + 1s);
  for (size_t i = 0; i < tasks.size(); ++i) {
    WebSearchOutcome outcome = finished[i] ? std::move(*finished[i])
                                           : WebSearchOutcome{{}, "", "follow-up search timed out: " + tasks[i].query};
    merge_follow_up_outcome(question, tasks[i], outcome, current, sources, error);
  }

  std::string label;
  for (const auto& s : sources) {
    if (s.empty()) continue;
    if (!label.empty()) label += "+";
    label += s;
  }
  if (label.empty()) label = "none";
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started).count();
  log::out(fmt::format("[Search] q_len={} source={} results={} elapsed_ms={} error={}", text::char_count(question),
                       label, current.size(), elapsed,
                       error ? "Some(" + search_log_quoted(text::utf8_prefix_chars(*error, 120)) + ")" : std::string("None")));
  co_return WebSearchOutcome{std::move(current), std::move(label), std::move(error)};
}

}  // namespace sivo::chat::web
