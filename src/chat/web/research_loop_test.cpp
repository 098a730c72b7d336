// The research loop with a scripted stand-in model (OpenAI format, answering by turn index), a
// scripted search and stand-in pages on real sockets, and an injected clock: the passes and their
// stop reasons, the page reads and the second finding, the 75-second budget, a first pass with no
// hits, a stop text mid-run; and the evidence, excerpt and reply readers.
#include "chat/web/research_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "chat/decide/decision_call.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "http/async_fetch.h"

namespace sivo::chat::web {
namespace {

using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;
namespace asio = boost::asio;

std::string research_model_reply(const std::string& content) {
  nlohmann::json message = {{"role", "assistant"}, {"content", content}};
  return nlohmann::json{{"choices", nlohmann::json::array({{{"message", message}}})}}.dump();
}

// A model lane answering its n-th request with the n-th scripted reply (a 503 past the end), and
// moving the injected clock on by `step` each time.
struct ScriptedResearchModel {
  std::vector<std::string> replies;
  ManualClock* clock = nullptr;
  std::chrono::seconds step{0};
  std::mutex mutex;
  std::vector<nlohmann::json> requests;
  StubHttpServer server{[this](const StubRequest& r, StubConnection& c) {
    size_t turn = 0;
    {
      std::lock_guard lock(mutex);
      turn = requests.size();
      requests.push_back(nlohmann::json::parse(r.body, nullptr, false));
    }
    if (clock) clock->advance(step);
    if (turn >= replies.size()) {
      c.send_response(503, "application/json", "{}");
      return;
    }
    c.send_response(200, "application/json", research_model_reply(replies[turn]));
  }};
  size_t turns() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

struct ResearchRig {
  HttpClient http;
  ManualClock clock;
  ScriptedResearchModel model;
  std::map<std::string, std::vector<SearchHit>> search_results;
  std::mutex searched_mutex;
  std::vector<std::string> searched;
  StubHttpServer pages{[](const StubRequest& r, StubConnection& c) {
    if (r.target == "/json") {
      c.send_response(200, "application/json", R"({"snail":"speed figures"})");
    } else if (r.target == "/missing") {
      c.send_response(404, "text/html", "<p>gone</p>");
    } else {
      c.send_response(200, "text/html; charset=utf-8",
                      "<html><body><p>Intro text.</p><p>Garden snails move at about one millimetre per second "
                      "on page " + r.target + ".</p></body></html>");
    }
  }};
  std::vector<std::string> progress;

  ResearchRig() { model.clock = &clock; }

  std::string page(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(pages.port()) + path; }

  std::shared_ptr<const ResearchServices> services() {
    auto s = std::make_shared<ResearchServices>();
    s->clock = &clock;
    const uint16_t model_port = model.server.port();
    HttpClient* client = &http;
    auto lanes = [client, model_port] {
      DecisionLanes l{.reach = LocalReach{.http = *client}};
      l.decisions_share_chat_lane = true;
      l.main_lane_port = model_port;
      l.operator_lane_port = model_port;
      return l;
    };
    s->propose = [lanes, model_port](std::string q, std::string e) -> asio::awaitable<std::optional<ResearchProposal>> {
      DecisionRequest request{.messages = research_proposal_messages(q, e),
                              .schema = research_proposal_schema(),
                              .max_tokens = 120,
                              .port = model_port};
      auto reply = co_await ask_decision_lanes(lanes(), std::move(request));
      if (!reply) co_return std::nullopt;
      co_return parse_research_proposal(*reply);
    };
    s->find = [lanes, model_port](std::string q, std::string e) -> asio::awaitable<std::optional<ResearchFinding>> {
      DecisionRequest request{.messages = research_finding_messages(q, e),
                              .schema = research_finding_schema(),
                              .max_tokens = 220,
                              .port = model_port};
      auto reply = co_await ask_decision_lanes(lanes(), std::move(request));
      if (!reply) co_return std::nullopt;
      co_return parse_research_finding(*reply);
    };
    s->search_once = [this](std::string query) -> asio::awaitable<WebSearchOutcome> {
      {
        std::lock_guard lock(searched_mutex);
        searched.push_back(query);
      }
      auto it = search_results.find(query);
      if (it == search_results.end()) co_return WebSearchOutcome{{}, "none", "all search backends unavailable"};
      co_return WebSearchOutcome{it->second, "searxng", std::nullopt};
    };
    s->fetch_page = [client](std::string url) -> asio::awaitable<std::optional<FetchedPage>> {
      HttpRequest request;
      request.url = url;
      request.total_timeout = std::chrono::seconds(6);
      request.no_proxy = true;
      auto answer = co_await http::fetch_awaitable(*client, std::move(request));
      if (!answer || answer->head.status < 200 || answer->head.status > 299) co_return std::nullopt;
      co_return FetchedPage{answer->head.header("Content-Type").value_or(""), answer->body};
    };
    return s;
  }

  std::variant<ResearchOutcome, std::string> run(std::string question, std::string first_query, ResearchStop stop = {}) {
    ResearchProgress sink = [this](std::string text) { progress.push_back(std::move(text)); };
    return sivo::testing::run_awaitable(run_web_research(services(), std::move(question), std::move(first_query), sink, stop));
  }
};

TEST(ResearchLoop, SearchesUntilNothingNewIsProposedThenReadsMorePagesForTheFinding) {
  ResearchRig rig;
  rig.search_results["garden snail speed"] = {{.title = "Snails 2019", .url = rig.page("/a"), .snippet = "speed in 2024"},
                                              {.title = "Snail data", .url = rig.page("/json"), .snippet = "figures"}};
  rig.search_results["Snail Speed, mm/s!"] = {{.title = "Snails again", .url = rig.page("/a")},
                                              {.title = "C", .url = rig.page("/c")},
                                              {.title = "D", .url = rig.page("/missing")},
                                              {.title = "", .url = rig.page("/e")},
                                              {.title = "F", .url = rig.page("/f")}};
  rig.model.replies = {
      R"({"evidence_answers_it":false,"next_searches":[]})",
      R"({"evidence_answers_it":false,"next_searches":["Snail Speed, mm/s!"," "]})",
      R"({"evidence_answers_it":false,"next_searches":["snail speed mm s"]})",
      R"({"evidence_answers_it":false,"finding":"The sources never give a figure [1].","sources_disagree":false,"what_differs":""})",
      R"({"evidence_answers_it":true,"finding":"Garden snails move about 1 mm/s [3].","sources_disagree":true,"what_differs":"one says 1 mm/s, another 2"})",
  };
  log::Capture capture;
  auto result = rig.run("How fast is a garden snail?", "garden snail speed");
  ASSERT_TRUE(std::holds_alternative<ResearchOutcome>(result));
  const auto& out = std::get<ResearchOutcome>(result);
  EXPECT_EQ(rig.searched, std::vector<std::string>({"garden snail speed", "Snail Speed, mm/s!"}));
  EXPECT_EQ(out.searches, rig.searched);
  EXPECT_EQ(out.source, "searxng");
  // The repeated /a of the second pass is not added again.
  ASSERT_EQ(out.hits.size(), 6u);
  EXPECT_EQ(out.finding, "Garden snails move about 1 mm/s [3].");
  EXPECT_TRUE(out.answers_it);
  EXPECT_EQ(out.disagreement, "one says 1 mm/s, another 2");
  // /a in the first read (/json is not a page), /c and /e in the second (/missing failed), /f for
  // the finding.
  ASSERT_EQ(out.pages.size(), 4u);
  EXPECT_TRUE(out.pages[0].starts_with("Snails 2019 \u2014 ")) << out.pages[0];
  EXPECT_NE(out.pages[0].find("Garden snails move at about one millimetre"), std::string::npos);
  EXPECT_TRUE(out.pages[2].starts_with("Source \u2014 ")) << out.pages[2];
  EXPECT_TRUE(out.pages[3].starts_with("F \u2014 "));
  const std::string host = "127.0.0.1:" + std::to_string(rig.pages.port());
  EXPECT_EQ(rig.progress,
            std::vector<std::string>({"Searching: garden snail speed", "Reading " + host,
                                      "Still missing something \u2014 searching: Snail Speed, mm/s!",
                                      "Reading " + host, "Reading " + host,
                                      "Done searching (2 searches) \u2014 no new search was proposed - the next ones "
                                      "would repeat searches already run",
                                      "Checking what the sources actually support",
                                      "Opening the pages themselves for the missing detail"}));
  EXPECT_TRUE(capture.contains("[Research] answer still missing - reading 1 more page(s)"));
  EXPECT_TRUE(capture.contains("[Research] sources disagree: one says 1 mm/s, another 2"));
  EXPECT_EQ(rig.model.turns(), 5u);
  // The second decision saw the page text, newest first, after the hits.
  const std::string evidence = rig.model.requests[2]["messages"][1]["content"];
  EXPECT_NE(evidence.find("[1] (2024) Snails 2019 \u2014 speed in 2024"), std::string::npos) << evidence;
  EXPECT_NE(evidence.find("\n\nFrom the pages themselves:\n- Source \u2014 "), std::string::npos) << evidence;
}

TEST(ResearchLoop, StopsOnTheBudgetOnNothingNewAndOnAnUnreadableStep) {
  {
    ResearchRig rig;
    rig.model.step = std::chrono::seconds(40);
    rig.search_results["q"] = {{.title = "x", .url = rig.page("/json")}};
    rig.model.replies = {R"({"next_searches":["q"]})", R"({"evidence_answers_it":false,"next_searches":["other"]})"};
    log::Capture capture;
    auto result = rig.run("question", "fallback");
    ASSERT_TRUE(std::holds_alternative<ResearchOutcome>(result));
    EXPECT_TRUE(capture.contains("[Research] stopping after 1 search(es): the research time budget was spent"));
    EXPECT_FALSE(std::get<ResearchOutcome>(result).finding.has_value());
  }
  {
    ResearchRig rig;
    rig.search_results["q"] = {{.title = "x", .url = rig.page("/json")}};
    rig.search_results["r"] = {{.title = "x", .url = rig.page("/json")}};
    rig.model.replies = {R"({"next_searches":["q"]})", R"({"next_searches":["r"]})", R"({"next_searches":["s"]})",
                         R"({"finding":"","evidence_answers_it":true})"};
    log::Capture capture;
    auto result = rig.run("question", "fallback");
    EXPECT_TRUE(capture.contains("[Research] stopping after 2 search(es): the last search returned nothing new"));
    EXPECT_FALSE(std::get<ResearchOutcome>(result).finding.has_value());
  }
  {
    ResearchRig rig;
    rig.search_results["fallback"] = {{.title = "x", .url = rig.page("/json")}};
    rig.model.replies = {"not json at all"};
    log::Capture capture;
    auto result = rig.run("question", "fallback");
    EXPECT_EQ(rig.searched, std::vector<std::string>({"fallback"}));
    EXPECT_TRUE(capture.contains("[Research] could not read the next step - stopping with what is in hand"));
    EXPECT_FALSE(capture.contains("[Research] stopping after"));
  }
}

TEST(ResearchLoop, AFirstPassWithoutHitsReturnsAtOnce) {
  ResearchRig rig;
  rig.model.replies = {R"({"next_searches":["nothing here","nor here"]})"};
  auto result = rig.run("question", "fallback");
  const auto& out = std::get<ResearchOutcome>(result);
  EXPECT_TRUE(out.hits.empty());
  EXPECT_EQ(out.source, "none");
  EXPECT_EQ(out.error, "all search backends unavailable");
  EXPECT_EQ(out.searches, std::vector<std::string>({"nothing here", "nor here"}));
  EXPECT_TRUE(out.pages.empty());
  EXPECT_EQ(rig.model.turns(), 1u);
}

// The stop comes once the search has started, and the search ends only when the test lets it
// go, after the run returned: the run must end on the stop alone. Should it wait for the search,
// the search ends by itself after a minute and the test fails.
TEST(ResearchLoop, AStopTextEndsTheRunAtOnce) {
  ResearchRig rig;
  rig.model.replies = {R"({"next_searches":["slow"]})"};
  asio::io_context io;
  asio::steady_timer search_started(io, asio::steady_timer::time_point::max());
  asio::steady_timer search_gate(io, std::chrono::minutes(1));
  bool search_ended = false;
  ResearchStop stop = [&]() -> asio::awaitable<std::optional<std::string>> {
    boost::system::error_code ec;
    co_await search_started.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::string("stopped by the person");
  };
  auto services = rig.services();
  auto slow = std::make_shared<ResearchServices>(*services);
  slow->search_once = [&](std::string) -> asio::awaitable<WebSearchOutcome> {
    search_started.expires_at(asio::steady_timer::time_point::min());
    boost::system::error_code ec;
    co_await search_gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    search_ended = true;
    co_return WebSearchOutcome{};
  };
  auto future = asio::co_spawn(io, run_web_research(slow, "q", "f", {}, stop), asio::use_future);
  while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) io.run_one();
  const bool search_ended_first = search_ended;
  search_gate.cancel();
  const auto result = future.get();
  io.run();
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "stopped by the person");
  EXPECT_FALSE(search_ended_first) << "the run waited for the search it was stopped in";
}

TEST(ResearchPieces, KeysEvidenceExcerptsAndReplies) {
  EXPECT_EQ(research_search_key("  Snail Speed, mm/s! "), "snail speed mm s");
  std::vector<SearchHit> hits = {{.title = "Report 2019", .url = "u1", .snippet = "updated 2024, from 1850"},
                                 {.title = "Old", .url = "u2", .snippet = std::string(300, 'z')}};
  const auto evidence = research_evidence_text(hits);
  EXPECT_EQ(evidence, "[1] (2024) Report 2019 \u2014 updated 2024, from 1850 (u1)\n[2] Old \u2014 " + std::string(220, 'z') + "... (u2)");
  std::vector<std::string> pages;
  for (int i = 1; i <= 7; ++i) pages.push_back("page " + std::to_string(i));
  const auto with_pages = research_evidence_with_pages(hits, pages, 6);
  EXPECT_NE(with_pages.find("From the pages themselves:\n- page 7\n- page 6\n"), std::string::npos);
  EXPECT_EQ(with_pages.find("page 1\n"), std::string::npos);

  const std::string filler(400, 'a');
  const std::string page = "Start. " + filler + " Garden snails are slow. " + filler + " More about garden snails.";
  const auto excerpt = research_page_excerpt("how slow are garden snails", page);
  EXPECT_NE(excerpt.find("Garden snails are slow."), std::string::npos);
  EXPECT_NE(excerpt.find(" | "), std::string::npos);
  EXPECT_EQ(research_page_excerpt("quantum chromodynamics", "   " + std::string(800, 'b')), std::string(700, 'b'));
  // After the question's own keywords, the passages a consumer-rights question turns on: a page that
  // never names the question's words still gives its passage on them, the accented term too.
  const std::string far(900, 'a');
  const std::string rights = far + " The withdrawal period is fourteen days. " + far;
  const auto rights_excerpt = research_page_excerpt("quantum chromodynamics", rights);
  EXPECT_NE(rights_excerpt.find("The withdrawal period is fourteen days."), std::string::npos) << rights_excerpt;
  EXPECT_LT(rights_excerpt.size(), rights.size());
  const std::string french = far + " Le d\u00E9lai de r\u00E9tractation est de quatorze jours. " + far;
  // One keyword of its own: the accented term is the fourteenth, the last walked.
  EXPECT_NE(research_page_excerpt("chromodynamics", french).find("quatorze jours"), std::string::npos);
  EXPECT_EQ(research_page_excerpt("quantum chromodynamics", french), std::string(700, 'a'));

  auto proposal = parse_research_proposal(R"({"evidence_answers_it":"yes","next_searches":[" a ","",3,"b"]})");
  ASSERT_TRUE(proposal.has_value());
  EXPECT_FALSE(proposal->answers_it);
  EXPECT_EQ(proposal->next_searches, std::vector<std::string>({"a", "b"}));
  EXPECT_FALSE(parse_research_proposal("[1]").has_value());
  EXPECT_FALSE(parse_research_finding(R"({"finding":"  "})").has_value());
  auto finding = parse_research_finding(R"({"finding":"f","evidence_answers_it":true,"sources_disagree":true,"what_differs":" "})");
  ASSERT_TRUE(finding.has_value());
  EXPECT_FALSE(finding->disagreement.has_value());
}

}  // namespace
}  // namespace sivo::chat::web
