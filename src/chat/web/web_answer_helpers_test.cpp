// The web answer helpers: rank order with ties kept, picture links, shopping words, the tool
// response wrapper, cited pictures, unique texts, the screenshot target, the search keywords and
// a search bounded by its deadline.
#include "chat/web/web_answer_helpers.h"
#include "chat/web/chat_web_search.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/testing/run_awaitable.h"

namespace sivo::chat::web {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

TEST(WebAnswerHelpers, RankOrderKeepsTiesInInputOrder) {
  const json hits = json::array({{{"title", "a"}, {"url", "https://one.example/a"}},
                                 {{"title", "Search"}, {"url", "https://www.google.com/search?q=x"}},
                                 {{"title", "b"}, {"url", "https://two.example/b"}}});
  const json ordered = order_sources_by_rank("anything", hits);
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0]["title"], "a");
  EXPECT_EQ(ordered[1]["title"], "b");
  EXPECT_EQ(ordered[2]["title"], "Search");  // a search page ranks last
}

TEST(WebAnswerHelpers, SmallTextRules) {
  const std::vector<std::pair<std::string, bool>> images = {{"https://x.example/PHOTO.JPG ", true},
                                                            {"https://x.example/photo.jpg?size=2", false},
                                                            {"https://x.example/a.avif", true},
                                                            {"https://x.example/page", false}};
  for (const auto& [url, image] : images) EXPECT_EQ(looks_like_image_url(url), image) << url;

  const std::vector<std::pair<std::string, bool>> shopping = {{"where can I buy a GPU", true},
                                                              {"a costume for the party", true},
                                                              {"Find me a hotel", true},
                                                              {"how do GPUs work", false}};
  for (const auto& [text, wanted] : shopping) EXPECT_EQ(is_price_query(text), wanted) << text;

  EXPECT_EQ(wrap_search_tool_response("  cats \n", "\n1. Cats\n"), "<tool_response>\nsearch(cats)\n1. Cats\n</tool_response>");

  const json sources = json::array({{{"url", " https://a.example/ "}}, {{"url", "   "}}, {{"url", 5}}, {{"title", "x"}}});
  EXPECT_EQ(collect_source_urls(sources), (std::vector<std::string>{"https://a.example/"}));

  const json pictures = json::array({{{"url", "https://i.example/1.jpg"}, {"source_url", "https://a.example/"}},
                                     {{"url", "https://i.example/2.jpg"}, {"source_url", "https://b.example/"}},
                                     {{"url", "https://i.example/3.jpg"}, {"source_url", " "}}});
  const json kept = filter_cited_images(pictures, {"https://a.example/"}, "See https://i.example/3.jpg here.");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["url"], "https://i.example/1.jpg");
  EXPECT_EQ(kept[1]["url"], "https://i.example/3.jpg");

  std::set<std::string> seen;
  std::vector<std::string> list;
  for (const char* text : {" a ", "a", "", "  ", "b"}) push_unique_trimmed(seen, list, text);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

TEST(WebAnswerHelpers, ScreenshotTargetsAndKeywords) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> targets = {
      {"screenshot of localhost:3000/app", "http://localhost:3000/app"},
      {"take a screenshot of example.com please", "https://example.com"},
      {"screenshot of my desktop", std::nullopt},
      {"capture https://site.example/x now, not screenshot of other.example", "https://site.example/x"},
      {"nothing here", std::nullopt},
      {"screenshot of example.com\fand more", "https://example.com"},
      {"see http://a.example/x\vthen", "http://a.example/x"},
  };
  for (const auto& [message, url] : targets) EXPECT_EQ(screenshot_target_url(message), url) << message;

  EXPECT_EQ(search_query_keywords("What do people on Reddit say about the new phone camera?"),
            (std::vector<std::string>{"new", "phone", "camera"}));
  EXPECT_EQ(search_query_keywords("café prices"), (std::vector<std::string>{"caf", "prices"}));
  EXPECT_EQ(search_query_keywords("one1 two2 thr3 fou4 fiv5 six6 sev7 eig8 nin9 ten0 ele1 twe2").size(), 10u);
}

TEST(WebAnswerHelpers, ASearchPastItsDeadlineGivesTheTimedOutOutcome) {
  std::function<asio::awaitable<WebSearchOutcome>(std::string)> slow = [](std::string q) -> asio::awaitable<WebSearchOutcome> {
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(400));
    co_await wait.async_wait(asio::use_awaitable);
    co_return WebSearchOutcome{{SearchHit{.title = q, .url = "https://late.example/"}}, "searxng", std::nullopt};
  };
  const WebSearchOutcome late =
      sivo::testing::run_awaitable(search_with_deadline(slow, "slow query", std::chrono::milliseconds(100)));
  EXPECT_TRUE(late.results.empty());
  EXPECT_EQ(late.backend, "");
  EXPECT_EQ(late.error, "follow-up search timed out: slow query");

  const WebSearchOutcome in_time =
      sivo::testing::run_awaitable(search_with_deadline(slow, "quick", std::chrono::seconds(5)));
  ASSERT_EQ(in_time.results.size(), 1u);
  EXPECT_EQ(in_time.backend, "searxng");
}

}  // namespace
}  // namespace sivo::chat::web
