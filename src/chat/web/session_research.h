// The web research of a socket chat turn: the message becomes a search query (links out, the year
// added to shopping questions, community or media terms added, earlier keywords added to a
// follow-up), the research loop runs under a 90-second limit with its steps relayed as events,
// the sources are ranked and sent as numbered cards, and when the person asked to see something
// the pictures of the best sources are gathered (direct picture links, then each page's preview
// picture or shop product picture, the pages read through the screened fetcher).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/state/turn_web_step.h"
#include "chat/web/research_loop.h"
#include "core/time.h"

namespace sivo::chat::web {

inline constexpr std::string_view kCommunityNote = "Including community discussion and opinion sources.";
inline constexpr std::string_view kMediaNote = "Including video or audio sources where helpful.";
inline constexpr size_t kMaxWebImages = 8;

struct ResearchQuery {
  std::string query;
  std::vector<std::string> notes;
};

// The message without its links, white space collapsed; the whole message when no letter or
// digit is left.
std::string strip_links_for_query(std::string_view message);
// Up to four keywords of the newest six user messages with content (most frequent first).
std::vector<std::string> follow_up_keywords(std::string_view lower_query, const std::vector<nlohmann::json>& earlier);
// The query and the notes for the client. `earlier` is the conversation before this message.
ResearchQuery build_research_query(std::string_view message, const std::vector<nlohmann::json>& earlier,
                                   int local_year);

// {"url","img_src","thumbnail_src","title","source_url"} for a picture found on a source.
nlohmann::json web_image(std::string_view picture, std::string_view title, std::string_view source_url);
// The preview picture of an HTML page (og:image and kin), else a shop product picture; none
// without one.
std::optional<std::string> page_picture_url(std::string_view body);

// What the research run calls.
struct SessionResearchServices {
  // The research loop for the message and the first query; progress texts go to `progress`.
  std::function<boost::asio::awaitable<ResearchOutcome>(std::string message, std::string query,
                                                        ResearchProgress progress)>
      research;
  // One page for the pictures (GET, "User-Agent: Sivo/1.0", 5 seconds); none when it failed.
  std::function<boost::asio::awaitable<std::optional<FetchedPage>>(std::string url)> fetch_page;
  std::chrono::steady_clock::duration limit = std::chrono::seconds(90);
  std::chrono::milliseconds step_poll{40};
  const Clock* clock = &SystemClock::instance();  // the limit is read on it
};

struct SessionResearch {
  bool ended = false;                  // a send failed
  std::optional<ResearchOutcome> outcome;  // none when the run ended at an error without sources
  std::vector<SearchHit> ranked;
  nlohmann::json cards = nlohmann::json::array();
  nlohmann::json images = nlohmann::json::array();
};

// The run and its events: "web_searching", "Researching the web...", the notes, one
// "research_step" per step, then the cards and the found notice (or "Web research unavailable").
// A stop of the turn ends the run at the next step poll, without an outcome.
boost::asio::awaitable<SessionResearch> run_session_research(const SessionResearchServices& services,
                                                             std::string message,
                                                             std::vector<nlohmann::json> earlier,
                                                             bool wants_pictures, int local_year,
                                                             TurnWebEventSend send,
                                                             std::shared_ptr<CancelToken> cancel = nullptr);

// The pictures for the ranked sources: direct picture links among the first 10, then the pages of
// the first 8; at most 8, no address twice.
boost::asio::awaitable<nlohmann::json> gather_web_images(const SessionResearchServices& services,
                                                         const std::vector<SearchHit>& ranked);

}  // namespace sivo::chat::web
