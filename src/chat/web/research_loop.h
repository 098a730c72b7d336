// The iterative web research of a chat question: a small model proposes searches, the searches of
// a pass run at once, the best hits' pages are opened and cut to the passages that matter, and the
// model judges whether the evidence answers the question or which gaps to search next. It stops
// when answered, after 75 seconds, when nothing new is proposed or found; a last model step states
// what the evidence supports. Progress goes out as short texts; a stop text ends it at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/web/web_search.h"
#include "core/time.h"

namespace sivo::chat::web {

struct ResearchProposal {
  bool answers_it = false;
  std::vector<std::string> next_searches;
};

struct ResearchFinding {
  std::string finding;
  bool answers_it = false;
  std::optional<std::string> disagreement;
};

struct ResearchPage {
  std::string url;
  std::string text;  // "{title} — {excerpt}"
};

struct FetchedPage {
  std::string content_type;
  std::string body;
};

struct ResearchOutcome {
  std::vector<SearchHit> hits;
  std::string source = "none";
  std::optional<std::string> error;
  std::vector<std::string> searches;
  std::vector<std::string> pages;
  std::optional<std::string> finding;
  bool answers_it = false;
  std::optional<std::string> disagreement;
};

// What the loop calls: the two model steps, one research search and one page fetch (a 2xx HTML
// page or nothing), and the clock its 75 seconds are read on.
struct ResearchServices {
  std::function<boost::asio::awaitable<std::optional<ResearchProposal>>(std::string question, std::string evidence)>
      propose;
  std::function<boost::asio::awaitable<std::optional<ResearchFinding>>(std::string question, std::string evidence)>
      find;
  std::function<boost::asio::awaitable<WebSearchOutcome>(std::string query)> search_once;
  std::function<boost::asio::awaitable<std::optional<FetchedPage>>(std::string url)> fetch_page;
  const Clock* clock = &SystemClock::instance();
};

// Sends a progress text; none: dropped.
using ResearchProgress = std::function<void(std::string)>;
// Completes with the stop text, or nothing when the stop channel closed.
using ResearchStop = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// The outcome, or the stop text when one arrived first.
boost::asio::awaitable<std::variant<ResearchOutcome, std::string>> run_web_research(
    std::shared_ptr<const ResearchServices> services, std::string question, std::string first_query,
    ResearchProgress progress, ResearchStop stop);

// The research run of the node: the main lane for proposals, the semantic read for the finding,
// the chat search plus Wikipedia for each search, and the screened fetcher for pages.
std::shared_ptr<const ResearchServices> node_research_services(server::AppState& state);

// Pieces, exposed for their tests.
std::string research_search_key(std::string_view search);
std::string research_evidence_text(const std::vector<SearchHit>& hits);
// The evidence with the newest `newest` page texts, newest first.
std::string research_evidence_with_pages(const std::vector<SearchHit>& hits, const std::vector<std::string>& pages,
                                         size_t newest);
// Up to three passages around the question's keywords, or the start of the page without any.
std::string research_page_excerpt(std::string_view question, std::string_view page_text);
std::optional<ResearchProposal> parse_research_proposal(std::string_view reply);
std::optional<ResearchFinding> parse_research_finding(std::string_view reply);
nlohmann::json research_proposal_messages(std::string_view question, std::string_view evidence);
nlohmann::json research_finding_messages(std::string_view question, std::string_view evidence);
nlohmann::json research_proposal_schema();
nlohmann::json research_finding_schema();
// Up to three pages of hits not read before (noted as read now), fetched at once.
boost::asio::awaitable<std::vector<ResearchPage>> read_research_pages(const ResearchServices& services,
                                                                      std::string question,
                                                                      std::vector<SearchHit> hits,
                                                                      std::set<std::string>& already_read);
// search_web_for_chat and Wikipedia at once, Wikipedia's new hits appended.
boost::asio::awaitable<WebSearchOutcome> research_search_once(server::AppState& state, std::string query);

}  // namespace sivo::chat::web
