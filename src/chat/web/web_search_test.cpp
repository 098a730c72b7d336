// The web search chain against stand-ins built from the engines' public answer formats
// (SearXNG JSON, Brave and DuckDuckGo result pages, the Wikipedia search API): parsing, the
// order of the chain, the cache, and the pauses of engines that refuse this machine.
#include "chat/web/web_search.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat::web {
namespace {

using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

std::string brave_block(const std::string& type, const std::string& url, const std::string& title,
                        const std::string& snippet) {
  return "<div class=\"snippet svelte-abc\" data-type=\"" + type + "\"><a href=\"" + url +
         "\"><div class=\"search-snippet-title svelte-x\">" + title +
         "</div></a><div class=\"content svelte-y\">" + snippet + "</div></div>";
}

std::string ddg_result(const std::string& href, const std::string& title, const std::string& snippet) {
  return "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" href=\"" + href + "\">" + title +
         "</a></h2><a class=\"result__snippet\" href=\"x\">" + snippet + "</a></div>";
}

TEST(WebSearchParsers, ReadTheEnginesPublicFormats) {
  auto searx = parse_searxng_results(R"({"results":[
      {"title":"Cats","url":"https://cats.example/a","content":"All about cats","img_src":"https://i/1.png"},
      {"title":"Data","url":"https://example.com/cats.csv","content":"rows"},
      {"title":5,"url":"https://cats.example/b","content":"x","thumbnail":"t","price":"$3"}]})");
  ASSERT_EQ(searx.size(), 2u);
  EXPECT_EQ(searx[0].thumbnail, "https://i/1.png");
  EXPECT_EQ(searx[1].title, "");
  EXPECT_EQ(searx[1].price, "$3");
  EXPECT_TRUE(parse_searxng_results("not json").empty());

  auto page = brave_block("web", "https://a.example/x?y=1&amp;z=2", "Alpha &amp; Beta", "Some  <b>text</b>") +
              brave_block("news", "https://n.example/", "News", "n") + brave_block("web", "", "No link", "x");
  auto brave = parse_brave_page(page);
  ASSERT_EQ(brave.size(), 1u);
  EXPECT_EQ(brave[0].url, "https://a.example/x?y=1&z=2");
  EXPECT_EQ(brave[0].title, "Alpha & Beta");
  EXPECT_EQ(brave[0].snippet, "Some text");

  auto ddg = parse_duckduckgo_page(
      ddg_result("//duckduckgo.com/l/?uddg=https%3A%2F%2Fdocs.example.org%2Fguide%3Fa%3D1&rut=abc", "Guide",
                 "The <b>guide</b>") +
      ddg_result("//plain.example/page", "Plain", "") + ddg_result("/l/?uddg=%FF%FE&x=1", "Broken", "") +
      "<a class=\"result__a\" href=\"https://open.example/\">Unclosed");
  ASSERT_EQ(ddg.hits.size(), 2u);
  EXPECT_EQ(ddg.hits[0].url, "https://docs.example.org/guide?a=1");
  EXPECT_EQ(ddg.hits[0].snippet, "The guide");
  EXPECT_EQ(ddg.hits[1].url, "https://plain.example/page");

  const char* wiki = R"J({"query":{"search":[
      {"title":"Rust (programming language)","snippet":"<span class=\"searchmatch\">Rust</span> is a language"},
      {"title":"Rust","snippet":"iron oxide"},
      {"title":"C# & .NET?","snippet":"rust language interop"}]}})J";
  auto hits = parse_wikipedia_results(wiki, "rust language");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].url, "https://en.wikipedia.org/wiki/Rust_%28programming_language%29");
  EXPECT_EQ(hits[0].snippet, "Rust is a language");
  EXPECT_EQ(hits[1].url, "https://en.wikipedia.org/wiki/C%23_%26_.NET%3F");

  EXPECT_EQ(query_relevance_words("What is the LATEST Rust release, rust?"),
            (std::vector<std::string>{"rust", "release"}));
  EXPECT_EQ(build_searxng_search_url("http://h:1", "a b/ü"),
            "http://h:1/search?q=a%20b%2F%C3%BC&format=json");
  EXPECT_EQ(searxng_base_url_from(std::string(" http://s.example:9/// ")), "http://s.example:9");
  EXPECT_EQ(searxng_base_url_from(std::nullopt), "http://127.0.0.1:8089");
  EXPECT_TRUE(is_challenge_page("Please solve this CAPTCHA"));
}

class WebSearchChain : public ::testing::Test {
 protected:
  WebSearchChain() {
    state_ = server::testing::make_state(server::testing::open_db((dir_.path() / "db.sqlite").string()));
  }
  std::string base(const StubHttpServer& s) const { return "http://127.0.0.1:" + std::to_string(s.port()); }

  sivo::testing::TempDir dir_;
  std::shared_ptr<server::AppState> state_;
};

TEST_F(WebSearchChain, SearxngAnswersAndTheCacheAnswersTheSameQueryAgain) {
  std::atomic<int> asked{0};
  StubHttpServer searx([&](const StubRequest& req, StubConnection& c) {
    ++asked;
    EXPECT_EQ(req.target, "/search?q=%20Garden%20Snails%20&format=json");
    c.send_response(
        200, "application/json",
        R"({"results":[{"title":"Garden snails","url":"https://snails.example/","content":"garden snails care"}]})");
  });
  state_->web_search.urls.searxng = base(searx);
  auto first = sivo::testing::run_awaitable(search_web_backends(*state_, " Garden Snails "));
  EXPECT_EQ(first.backend, "searxng");
  ASSERT_EQ(first.results.size(), 1u);
  auto again = sivo::testing::run_awaitable(search_web_backends(*state_, "garden snails"));
  EXPECT_EQ(again.backend, "searxng:cached");
  EXPECT_EQ(again.results, first.results);
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(WebSearchChain, RefusingEnginesArePausedAndWikipediaAnswersLast) {
  StubHttpServer closed([](const StubRequest&, StubConnection&) {});
  const auto closed_base = base(closed);
  closed.stop();
  std::atomic<int> brave_asked{0}, ddg_asked{0};
  StubHttpServer brave([&](const StubRequest& req, StubConnection& c) {
    ++brave_asked;
    EXPECT_EQ(req.header("accept-language"), "en-GB,en;q=0.9");
    c.send_response(200, "text/html", "<html>Please complete the captcha</html>");
  });
  StubHttpServer ddg([&](const StubRequest&, StubConnection& c) {
    ++ddg_asked;
    c.send_response(202, "text/html", "<html></html>");
  });
  StubHttpServer wiki([](const StubRequest& req, StubConnection& c) {
    EXPECT_NE(req.target.find("srsearch=tidal%20power"), std::string::npos) << req.target;
    c.send_response(200, "application/json",
                    R"({"query":{"search":[{"title":"Tidal power","snippet":"tidal power is energy"}]}})");
  });
  auto& urls = state_->web_search.urls;
  urls.searxng = closed_base;
  urls.brave = base(brave);
  urls.duckduckgo = base(ddg);
  urls.wikipedia = base(wiki);
  auto outcome = sivo::testing::run_awaitable(search_web_backends(*state_, "tidal power"));
  EXPECT_EQ(outcome.backend, "wikipedia");
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_FALSE(outcome.error.has_value());
  {
    std::lock_guard lock(state_->web_search.searxng_mutex);
    ASSERT_TRUE(state_->web_search.searxng_down_until.has_value());
    EXPECT_GT(*state_->web_search.searxng_down_until,
              std::chrono::steady_clock::now() + std::chrono::seconds(100));
  }
  {
    std::lock_guard lock(state_->web_search.pauses_mutex);
    auto& pauses = state_->web_search.backend_pauses;
    ASSERT_TRUE(pauses.contains("brave") && pauses.contains("duckduckgo"));
    EXPECT_GT(pauses["brave"], std::chrono::steady_clock::now() + std::chrono::seconds(500));
    EXPECT_GT(pauses["duckduckgo"], std::chrono::steady_clock::now() + std::chrono::seconds(500));
  }
  {
    std::lock_guard lock(state_->web_search.spacing_mutex);
    state_->web_search.spacing_slot.reset();
  }
  // Paused engines are skipped; with Wikipedia finding nothing either, the chain says so.
  urls.wikipedia = closed_base;
  auto none = sivo::testing::run_awaitable(search_web_backends(*state_, "tidal power stations"));
  EXPECT_EQ(none.backend, "none");
  EXPECT_EQ(none.error, "all search backends unavailable");
  EXPECT_EQ(brave_asked.load(), 1);
  EXPECT_EQ(ddg_asked.load(), 1);
}

}  // namespace
}  // namespace sivo::chat::web
