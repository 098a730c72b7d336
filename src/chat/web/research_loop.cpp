#include "chat/web/research_loop.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "chat/decide/decision_call.h"
#include "chat/decide/node_semantic_read.h"
#include "chat/web/chat_web_search.h"
#include "chat/web/joined_tasks.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/outbound_fetch.h"
#include "sivo_chat_web_embedded.h"

namespace sivo::chat::web {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kResearchBudget = 75s;
constexpr size_t kEvidenceHits = 12;
constexpr size_t kPagesPerRead = 3;
constexpr std::string_view kPageUserAgent = "Mozilla/5.0 (compatible; Sivo/1.0; +https://sivora.app)";
// Terms a page passage is looked for by after the question's own keywords.
constexpr std::string_view kResearchPassageTerms[] = {
    "withdrawal", "cooling", "contract",     "consumer",     "rights",          "complaint",
    "mediation",  "DGCCRF",  "SignalConso",  "solar",        "photovoltaic",    "retractation",
    "r\u00E9tractation", "d\u00E9marchage", "hors \u00E9tablissement"};


// The text cut to `n` characters with "..." added when cut.
std::string cut_marked(std::string_view s, size_t n) {
  if (text::char_count(s) <= n) return std::string(s);
  return text::utf8_prefix_chars(s, n) + "...";
}

// The largest run of exactly four ASCII digits between 1900 and 2100.
std::optional<int> latest_year(std::string_view s) {
  std::optional<int> best;
  size_t i = 0;
  while (i < s.size()) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j - i == 4) {
      const int year = std::stoi(std::string(s.substr(i, 4)));
      if (year >= 1900 && year <= 2100 && (!best || year > *best)) best = year;
    }
    i = j;
  }
  return best;
}

std::string host_of_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto rest = url.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

void send_research_progress(const ResearchProgress& progress, std::string text) {
  if (progress) progress(std::move(text));
}


// Widens a byte position down to the start of its character.
size_t char_start(std::string_view s, size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

json lane_messages(std::string_view system, std::string user) {
  return json::array({{{"role", "system"}, {"content", std::string(system)}}, {{"role", "user"}, {"content", std::move(user)}}});
}

asio::awaitable<ResearchOutcome> research_run(std::shared_ptr<const ResearchServices> services, std::string question,
                                              std::string first_query, ResearchProgress progress) {
  const ResearchServices& s = *services;
  const auto started = s.clock->steady_now();
  ResearchOutcome out;
  std::set<std::string> seen_urls;
  std::set<std::string> pages_read;
  std::set<std::string> search_keys;

  std::string evidence = "(nothing searched yet)";
  std::optional<ResearchProposal> first = co_await s.propose(question, evidence);
  std::vector<std::string> pass;
  if (first) {
    for (const auto& q : first->next_searches) {
      const auto key = research_search_key(q);
      if (key.empty() || search_keys.count(key)) continue;
      search_keys.insert(key);
      pass.push_back(q);
    }
  }
  if (pass.empty()) {
    pass = {first_query};
    search_keys.insert(research_search_key(first_query));
  }
  out.searches = pass;
  log::out(fmt::format("[Research] opening search(es): {}", fmt::join(pass, " | ")));
  send_research_progress(progress, fmt::format("Searching: {}", fmt::join(pass, " \u00B7 ")));

  bool first_pass = true;
  size_t new_hits = 0;
  std::string stop_reason;
  bool decision_failed = false;
  while (true) {
    std::vector<TaskMaker<WebSearchOutcome>> makers;
    for (const auto& q : pass) {
      auto search = s.search_once;
      makers.push_back([search, q]() { return search(q); });
    }
    auto results = co_await run_joined<WebSearchOutcome>(std::move(makers), std::chrono::hours(1));
    new_hits = 0;
    for (size_t i = 0; i < results.size(); ++i) {
      WebSearchOutcome outcome = results[i] ? std::move(*results[i]) : WebSearchOutcome{{}, "none", std::nullopt};
      if (first_pass && i == 0) {
        out.source = outcome.backend;
        out.error = outcome.error;
      }
      for (auto& hit : outcome.results) {
        if (hit.url.empty()) {
          out.hits.push_back(std::move(hit));
          continue;
        }
        const bool fresh = seen_urls.insert(hit.url).second;
        if (fresh) ++new_hits;
        if (first_pass || fresh) out.hits.push_back(std::move(hit));
      }
    }
    if (first_pass && out.hits.empty()) co_return out;
    first_pass = false;

    auto read = co_await read_research_pages(s, question, out.hits, pages_read);
    for (auto& page : read) {
      send_research_progress(progress, fmt::format("Reading {}", host_of_url(page.url)));
      out.pages.push_back(std::move(page.text));
    }
    evidence = research_evidence_with_pages(out.hits, out.pages, 6);

    auto decision = co_await s.propose(question, evidence);
    if (!decision) {
      log::out("[Research] could not read the next step - stopping with what is in hand");
      decision_failed = true;
      break;
    }
    if (decision->answers_it) {
      stop_reason = "the evidence answers the question";
      break;
    }
    if (s.clock->steady_now() - started >= kResearchBudget) {
      stop_reason = "the research time budget was spent";
      break;
    }
    std::vector<std::string> next;
    for (const auto& proposed : decision->next_searches) {
      std::string q(text::trim(proposed));
      const auto key = research_search_key(q);
      if (q.empty() || key.empty() || search_keys.count(key)) continue;
      search_keys.insert(key);
      next.push_back(std::move(q));
    }
    if (next.empty()) {
      stop_reason = "no new search was proposed - the next ones would repeat searches already run";
      break;
    }
    if (new_hits == 0) {
      stop_reason = "the last search returned nothing new";
      break;
    }
    log::out(fmt::format("[Research] gap(s) found, searching: {}", fmt::join(next, " | ")));
    send_research_progress(progress, fmt::format("Still missing something \u2014 searching: {}", fmt::join(next, " \u00B7 ")));
    out.searches.insert(out.searches.end(), next.begin(), next.end());
    pass = std::move(next);
  }
  if (!decision_failed) {
    log::out(fmt::format("[Research] stopping after {} search(es): {}", out.searches.size(), stop_reason));
    send_research_progress(progress,
                           fmt::format("Done searching ({} searches) \u2014 {}", out.searches.size(), stop_reason));
  }

  evidence = research_evidence_with_pages(out.hits, out.pages, 6);
  send_research_progress(progress, "Checking what the sources actually support");
  auto finding = co_await s.find(question, evidence);
  if (finding) {
    if (!finding->answers_it) {
      auto more = co_await read_research_pages(s, question, out.hits, pages_read);
      if (!more.empty()) {
        send_research_progress(progress, "Opening the pages themselves for the missing detail");
        log::out(fmt::format("[Research] answer still missing - reading {} more page(s)", more.size()));
        for (auto& page : more) out.pages.push_back(std::move(page.text));
        evidence = research_evidence_with_pages(out.hits, out.pages, 8);
        auto second = co_await s.find(question, evidence);
        if (second) finding = std::move(second);
      }
    }
    log::out(fmt::format("[Research] finding (answers_it={}): {}", finding->answers_it,
                         text::utf8_prefix_chars(finding->finding, 160)));
    if (finding->disagreement) log::out(fmt::format("[Research] sources disagree: {}", *finding->disagreement));
    out.finding = finding->finding;
    out.answers_it = finding->answers_it;
    out.disagreement = finding->disagreement;
  }
  co_return out;
}

}  // namespace

std::string research_search_key(std::string_view search) {
  std::string mapped;
  for (unsigned char c : search) {
    mapped += std::isalnum(c) || c >= 0x80 ? static_cast<char>(std::tolower(c)) : ' ';
  }
  return text::collapse_white_space(mapped);
}

std::string research_evidence_text(const std::vector<SearchHit>& hits) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < hits.size() && i < kEvidenceHits; ++i) {
    const auto& h = hits[i];
    const std::string snippet = cut_marked(text::trim(h.snippet), 220);
    const auto year = latest_year(h.title + " " + snippet);
    lines.push_back(year ? fmt::format("[{}] ({}) {} \u2014 {} ({})", i + 1, *year, h.title, snippet, h.url)
                         : fmt::format("[{}] {} \u2014 {} ({})", i + 1, h.title, snippet, h.url));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string research_evidence_with_pages(const std::vector<SearchHit>& hits, const std::vector<std::string>& pages,
                                         size_t newest) {
  std::string evidence = research_evidence_text(hits);
  if (pages.empty()) return evidence;
  evidence += "\n\nFrom the pages themselves:\n";
  size_t taken = 0;
  for (auto it = pages.rbegin(); it != pages.rend() && taken < newest; ++it, ++taken) evidence += "- " + *it + "\n";
  return evidence;
}

std::string research_page_excerpt(std::string_view question, std::string_view page_text) {
  const std::string page = text::collapse_white_space(page_text);
  const std::string lower = text::ascii_lower(page);
  std::vector<std::string> windows;
  std::set<std::string> taken;
  size_t walked = 0;
  std::vector<std::string> terms = search_query_keywords(question);
  for (std::string_view extra : kResearchPassageTerms) {
    std::string term = text::ascii_lower(extra);
    if (std::ranges::find(terms, term) == terms.end()) terms.push_back(std::move(term));
  }
  for (const auto& term : terms) {
    if (windows.size() >= 3 || walked >= 14) break;
    ++walked;
    if (text::char_count(term) <= 3) continue;
    for (size_t at = lower.find(term); at != std::string::npos && windows.size() < 3; at = lower.find(term, at + 1)) {
      const size_t from = char_start(page, at >= 180 ? at - 180 : 0);
      size_t to = std::min(page.size(), at + 320);
      while (to < page.size() && (static_cast<unsigned char>(page[to]) & 0xC0) == 0x80) ++to;
      std::string window = text::collapse_white_space(std::string_view(page).substr(from, to - from));
      if (!taken.insert(text::to_lower(window)).second) continue;
      windows.push_back(std::move(window));
    }
  }
  if (windows.empty()) return text::utf8_prefix_chars(text::trim(page), 700);
  return cut_marked(fmt::format("{}", fmt::join(windows, " | ")), 900);
}

json research_proposal_schema() {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"evidence_answers_it", "next_searches"}},
          {"properties",
           {{"evidence_answers_it", {{"type", "boolean"}}},
            {"next_searches", {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 4}}}}}};
}

json research_finding_schema() {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"evidence_answers_it", "finding", "sources_disagree", "what_differs"}},
          {"properties",
           {{"evidence_answers_it", {{"type", "boolean"}}},
            {"finding", {{"type", "string"}}},
            {"sources_disagree", {{"type", "boolean"}}},
            {"what_differs", {{"type", "string"}}}}}};
}

json research_proposal_messages(std::string_view question, std::string_view evidence) {
  return lane_messages(web_resources::research_propose_prompt_txt(),
                       fmt::format("The question is:\n{}\n\nWhat the searches have returned so far:\n{}", question, evidence));
}

json research_finding_messages(std::string_view question, std::string_view evidence) {
  return lane_messages(web_resources::research_finding_prompt_txt(),
                       fmt::format("The question is:\n{}\n\nThe evidence:\n{}", question, evidence));
}

std::optional<ResearchProposal> parse_research_proposal(std::string_view reply) {
  auto doc = parse_json_or_discarded(reply);
  if (!doc.is_object()) return std::nullopt;
  ResearchProposal p;
  p.answers_it = doc.contains("evidence_answers_it") && doc["evidence_answers_it"] == true;
  if (doc.contains("next_searches") && doc["next_searches"].is_array()) {
    for (const auto& q : doc["next_searches"]) {
      if (!q.is_string()) continue;
      std::string t(text::trim(q.get<std::string>()));
      if (!t.empty()) p.next_searches.push_back(std::move(t));
    }
  }
  return p;
}

std::optional<ResearchFinding> parse_research_finding(std::string_view reply) {
  auto doc = parse_json_or_discarded(reply);
  if (!doc.is_object() || !doc.contains("finding") || !doc["finding"].is_string()) return std::nullopt;
  ResearchFinding f;
  f.finding = std::string(text::trim(doc["finding"].get<std::string>()));
  if (f.finding.empty()) return std::nullopt;
  f.answers_it = doc.contains("evidence_answers_it") && doc["evidence_answers_it"] == true;
  if (doc.contains("sources_disagree") && doc["sources_disagree"] == true && doc.contains("what_differs") &&
      doc["what_differs"].is_string()) {
    std::string differs(text::trim(doc["what_differs"].get<std::string>()));
    if (!differs.empty()) f.disagreement = std::move(differs);
  }
  return f;
}

asio::awaitable<std::vector<ResearchPage>> read_research_pages(const ResearchServices& services, std::string question,
                                                               std::vector<SearchHit> hits,
                                                               std::set<std::string>& already_read) {
  struct Candidate {
    std::string url;
    std::string title;
  };
  std::vector<Candidate> candidates;
  for (const auto& hit : hits) {
    if (candidates.size() >= kPagesPerRead) break;
    if (hit.url.empty() || !already_read.insert(hit.url).second) continue;
    candidates.push_back({hit.url, hit.title.empty() ? "Source" : hit.title});
  }
  std::vector<TaskMaker<std::optional<FetchedPage>>> makers;
  for (const auto& c : candidates) {
    auto fetch = services.fetch_page;
    auto url = c.url;
    makers.push_back([fetch, url]() { return fetch(url); });
  }
  auto fetched = co_await run_joined<std::optional<FetchedPage>>(std::move(makers), std::chrono::seconds(30));
  std::vector<ResearchPage> pages;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!fetched[i] || !*fetched[i]) continue;
    const auto& page = **fetched[i];
    if (text::ascii_lower(page.content_type).find("text/html") == std::string::npos) continue;
    const std::string excerpt = research_page_excerpt(question, strip_html_text(page.body));
    if (excerpt.empty()) continue;
    pages.push_back({candidates[i].url, fmt::format("{} \u2014 {}", candidates[i].title, excerpt)});
  }
  co_return pages;
}

asio::awaitable<WebSearchOutcome> research_search_once(server::AppState& state, std::string query) {
  std::vector<TaskMaker<WebSearchOutcome>> makers;
  server::AppState* app = &state;
  makers.push_back([app, query]() { return search_web_for_chat(*app, query); });
  makers.push_back([app, query]() -> asio::awaitable<WebSearchOutcome> {
    auto hits = co_await search_wikipedia(*app, query);
    co_return WebSearchOutcome{std::move(hits), "wikipedia", std::nullopt};
  });
  auto both = co_await run_joined<WebSearchOutcome>(std::move(makers), std::chrono::hours(1));
  WebSearchOutcome chat = both[0] ? std::move(*both[0]) : WebSearchOutcome{{}, "none", std::nullopt};
  std::vector<SearchHit> wiki;
  if (both[1]) {
    for (auto& hit : both[1]->results) {
      const bool known = std::any_of(chat.results.begin(), chat.results.end(), [&](const auto& h) { return h.url == hit.url; });
      if (!known) wiki.push_back(std::move(hit));
    }
  }
  if (!wiki.empty()) {
    chat.backend = chat.results.empty() ? "wikipedia" : chat.backend + "+wikipedia";
    chat.results.insert(chat.results.end(), wiki.begin(), wiki.end());
  }
  co_return chat;
}

std::shared_ptr<const ResearchServices> node_research_services(server::AppState& state) {
  auto services = std::make_shared<ResearchServices>();
  server::AppState* app = &state;
  services->clock = state.auth.clock;
  services->propose = [app](std::string question, std::string evidence) -> asio::awaitable<std::optional<ResearchProposal>> {
    auto gather = [app] { return node_decision_lanes(*app); };
    DecisionLanes lanes = co_await server::run_blocking_work(*app, gather);
    DecisionRequest request{.time_limit_secs = 25,
                            .messages = research_proposal_messages(question, evidence),
                            .schema = research_proposal_schema(),
                            .max_tokens = 120,
                            .port = app->lanes->ports.main};
    auto reply = co_await ask_decision_lanes(lanes, std::move(request));
    if (!reply) co_return std::nullopt;
    co_return parse_research_proposal(*reply);
  };
  services->find = [app](std::string question, std::string evidence) -> asio::awaitable<std::optional<ResearchFinding>> {
    auto gather = [app] { return node_decision_lanes(*app); };
    DecisionLanes lanes = co_await server::run_blocking_work(*app, gather);
    DecisionRequest request{.messages = research_finding_messages(question, evidence),
                            .schema = research_finding_schema(),
                            .max_tokens = 220,
                            .port = app->lanes->ports.main};
    auto reply = co_await call_decision_lane(lanes, std::move(request));
    if (!reply) co_return std::nullopt;
    co_return parse_research_finding(*reply);
  };
  services->search_once = [app](std::string query) { return research_search_once(*app, std::move(query)); };
  services->fetch_page = [app](std::string url) -> asio::awaitable<std::optional<FetchedPage>> {
    PublicFetchRequest request{.url = std::move(url),
                               .headers = {{"User-Agent", std::string(kPageUserAgent)}},
                               .total_timeout = 6s};
    auto fetched = co_await server::fetch_outside_url(*app, std::move(request));
    if (!fetched) co_return std::nullopt;
    const auto& response = fetched->response;
    if (response.head.status < 200 || response.head.status > 299) co_return std::nullopt;
    co_return FetchedPage{response.head.header("Content-Type").value_or(""), response.body};
  };
  return services;
}

asio::awaitable<std::variant<ResearchOutcome, std::string>> run_web_research(std::shared_ptr<const ResearchServices> services,
                                                                             std::string question, std::string first_query,
                                                                             ResearchProgress progress, ResearchStop stop) {
  using Result = std::variant<ResearchOutcome, std::string>;
  std::vector<TaskMaker<std::optional<Result>>> makers;
  makers.push_back([services, question, first_query, progress]() -> asio::awaitable<std::optional<Result>> {
    auto outcome = co_await research_run(services, question, first_query, progress);
    co_return Result(std::move(outcome));
  });
  if (stop) {
    makers.push_back([stop]() -> asio::awaitable<std::optional<Result>> {
      auto text = co_await stop();
      // A closed stop channel gives nothing: the race goes on with the run alone.
      if (!text) co_return std::nullopt;
      co_return Result(std::move(*text));
    });
  }
  auto first = co_await run_first_of<Result>(std::move(makers));
  if (!first) co_return Result(ResearchOutcome{});
  co_return std::move(first->second);
}

}  // namespace sivo::chat::web
