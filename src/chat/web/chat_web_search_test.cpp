// The chat-facing web search: price questions, the follow-up tasks a question gives, which
// follow-up hits concern the question, the merge (front, no repeated URL, at most 12), and one
// whole search against a stand-in SearXNG; and the joined runner's deadline.
#include "chat/web/chat_web_search.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <thread>
#include <future>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/thread_pool.hpp>

#include "chat/web/joined_tasks.h"
#include "core/testing/stub_http_server.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat::web {
namespace {

using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

std::vector<std::string> task_queries(std::string_view question) {
  std::vector<std::string> out;
  for (const auto& t : follow_up_search_tasks(question)) out.push_back(t.kind + ": " + t.query);
  return out;
}

TEST(ChatWebSearchRules, PriceQuestionsAndFollowUpTasks) {
  EXPECT_TRUE(is_price_query("How much is a 4090?"));
  EXPECT_TRUE(is_price_query("cheapest flights"));
  EXPECT_FALSE(is_price_query("who wrote Dune"));
  EXPECT_EQ(append_missing_terms("  best reddit forum posts ", {"reddit", "discussion"}),
            "best reddit forum posts discussion");

  EXPECT_EQ(task_queries("rtx4090 thoughts on reddit"),
            std::vector<std::string>({"community: rtx4090 thoughts on reddit discussion reviews",
                                      "platform: site:reddit.com rtx4090 thoughts on reddit discussion"}));
  EXPECT_EQ(task_queries("what did x.com users say"),
            // "x" stands in the question already (in x.com), so it is not added again.
            std::vector<std::string>({"community: what did x.com users say discussion reviews reddit",
                                      "platform: site:x.com what did x.com users say discussion posts",
                                      "platform: site:twitter.com what did x.com users say discussion posts"}));
  EXPECT_EQ(task_queries("lex fridman podcast episode"),
            std::vector<std::string>({"community: lex fridman podcast episode youtube transcript",
                                      "platform: lex fridman podcast episode podcast transcript",
                                      "platform: site:podcasts.apple.com lex fridman podcast episode"}));
  EXPECT_TRUE(follow_up_search_tasks("who wrote Dune").empty());
}

TEST(ChatWebSearchRules, FollowUpHitsMustConcernTheQuestion) {
  const std::string q = "rtx4090 price on reddit";
  EXPECT_TRUE(follow_up_hit_concerns(q, {.title = "The RTX4090 review"}));
  EXPECT_TRUE(follow_up_hit_concerns(q, {.title = "price thread", .url = "https://reddit.example/"}));
  EXPECT_FALSE(follow_up_hit_concerns(q, {.title = "soup", .url = "https://reddit.example/"}));
  EXPECT_FALSE(follow_up_hit_concerns(q, {}));
  EXPECT_TRUE(follow_up_hit_concerns("garden snails", {.snippet = "snails everywhere"}));
  EXPECT_FALSE(follow_up_hit_concerns("a an of", {.snippet = "a an of"}));
}

TEST(ChatWebSearchRules, MergePutsKeptHitsInFrontWithoutRepeatsAndCapsAtTwelve) {
  std::vector<SearchHit> current;
  for (int i = 0; i < 11; ++i) current.push_back({.title = "cats", .url = "https://c.example/" + std::to_string(i)});
  std::vector<std::string> sources = {"searxng"};
  std::optional<std::string> error;
  WebSearchOutcome outcome{{{.title = "cats new", .url = "https://n.example/1"},
                            {.title = "cats again", .url = " https://c.example/0 "},
                            {.title = "cats blank", .url = " "},
                            {.title = "dogs", .url = "https://d.example/"},
                            {.title = "cats new 2", .url = "https://n.example/2"}},
                           "brave",
                           std::nullopt};
  merge_follow_up_outcome("cats", {"site:x cats", "platform"}, outcome, current, sources, error);
  ASSERT_EQ(current.size(), 12u);
  EXPECT_EQ(current[0].url, "https://n.example/1");
  EXPECT_EQ(current[1].url, " https://c.example/0 ");
  EXPECT_EQ(current[2].url, "https://n.example/2");
  EXPECT_EQ(current[3].url, "https://c.example/1");
  EXPECT_EQ(sources, std::vector<std::string>({"searxng", "brave:platform"}));

  // Nothing kept: the task's error counts only when nothing at all was found.
  std::vector<SearchHit> none;
  merge_follow_up_outcome("cats", {"q", "community"}, {{}, "none", "follow-up search timed out: q"}, none, sources, error);
  EXPECT_EQ(error, "follow-up search timed out: q");
  std::optional<std::string> untouched;
  merge_follow_up_outcome("cats", {"q", "community"}, {{}, "none", "late"}, current, sources, untouched);
  EXPECT_FALSE(untouched.has_value());
}

// The late task ends only when the test lets it go, after the join returned: the join must
// return at its deadline without it. Should the join wait for it, the task ends by itself after
// a minute and the test fails.
TEST(ChatWebSearchJoin, ReturnsEveryResultOrLeavesLateOnesEmpty) {
  auto delayed = [](int ms, int value) -> TaskMaker<int> {
    return [ms, value]() -> boost::asio::awaitable<int> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_return value;
    };
  };
  // The gate lives in the late task's frame, with the io_context the task runs on.
  boost::asio::steady_timer* gate = nullptr;
  bool late_ended = false;
  TaskMaker<int> late = [&]() -> boost::asio::awaitable<int> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::minutes(1));
    gate = &timer;
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    gate = nullptr;
    late_ended = true;
    co_return 2;
  };
  std::vector<TaskMaker<int>> makers = {delayed(10, 1), late, delayed(20, 3)};
  bool late_ended_first = false;
  auto join_then_release = [&]() -> boost::asio::awaitable<std::vector<std::optional<int>>> {
    auto r = co_await run_joined<int>(makers, std::chrono::milliseconds(300));
    late_ended_first = late_ended;
    if (gate) gate->cancel();
    co_return r;
  };
  auto results = sivo::testing::run_awaitable(join_then_release());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], 1);
  EXPECT_FALSE(results[1].has_value());
  EXPECT_EQ(results[2], 3);
  // The join returned at its deadline; the late task went on in the background.
  EXPECT_FALSE(late_ended_first) << "the join waited for the late task";
  EXPECT_TRUE(late_ended);
  std::vector<TaskMaker<int>> quick = {delayed(5, 7), delayed(5, 8)};
  auto all = sivo::testing::run_awaitable(run_joined<int>(quick, std::chrono::seconds(30)));
  EXPECT_EQ(all, (std::vector<std::optional<int>>{7, 8}));
}

// A caller that runs on a strand (a read beside a chat answer) joins its tasks on that strand,
// awaited in place, and a cancel that comes as the join ends (the person stops the turn while its
// readings finish) reaches it there: each round ends, with what had come, and the tasks ran on the
// caller's strand. Awaited on another executor, such a cancel used the join's freed signal.
TEST(ChatWebSearchJoin, ACallerOnAStrandJoinsThereAndACancelAsTheJoinEndsEndsIt) {
  boost::asio::thread_pool pool(4);
  std::atomic<int> off_strand{0};
  for (int round = 0; round < 200; ++round) {
    auto strand = boost::asio::make_strand(boost::asio::any_io_executor(pool.get_executor()));
    auto task = [strand, &off_strand]() -> boost::asio::awaitable<int> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::microseconds(500));
      co_await timer.async_wait(boost::asio::use_awaitable);
      if (!strand.running_in_this_thread()) ++off_strand;
      co_return 1;
    };
    std::vector<TaskMaker<int>> makers = {task, task};
    auto caller = [makers]() -> boost::asio::awaitable<size_t> {
      auto results = co_await run_joined<int>(makers, std::chrono::seconds(30));
      co_return results.size();
    };
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    std::promise<void> ended;
    boost::asio::co_spawn(strand, caller(),
                          boost::asio::bind_cancellation_slot(
                              signal->slot(), [&ended](std::exception_ptr, size_t) { ended.set_value(); }));
    std::this_thread::sleep_for(std::chrono::microseconds(400 + round % 5 * 50));
    boost::asio::post(strand, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
  }
  pool.join();
  EXPECT_EQ(off_strand.load(), 0);
}

std::string query_of(const std::string& target) {
  auto start = target.find("q=");
  auto end = target.find('&', start);
  std::string enc = target.substr(start + 2, end - start - 2);
  std::string out;
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%' && i + 2 < enc.size()) {
      out += static_cast<char>(std::stoi(enc.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += enc[i];
    }
  }
  return out;
}

TEST(ChatWebSearch, MergesShoppingAndFollowUpHitsInFrontOfTheGeneralOnes) {
  sivo::testing::TempDir dir;
  auto state = server::testing::make_state(server::testing::open_db((dir.path() / "db.sqlite").string()));
  std::mutex asked_mutex;
  std::vector<std::string> asked;
  StubHttpServer searx([&](const StubRequest& req, StubConnection& c) {
    const std::string q = query_of(req.target);
    {
      std::lock_guard lock(asked_mutex);
      asked.push_back(req.target.find("categories=shopping") != std::string::npos ? "shopping: " + q : q);
    }
    nlohmann::json hits = nlohmann::json::array();
    if (req.target.find("categories=shopping") != std::string::npos) {
      hits.push_back({{"title", "Shop rtx4090"}, {"url", "https://shop.example/"}, {"content", "buy"}, {"price", "$1599"}});
    } else if (q.starts_with("site:reddit.com")) {
      hits.push_back({{"title", "rtx4090 price thread"}, {"url", "https://reddit.example/1"}, {"content", q}});
      hits.push_back({{"title", "Unrelated cooking"}, {"url", "https://reddit.example/2"}, {"content", "soup"}});
    } else if (q.find("reviews") != std::string::npos) {
      hits.push_back({{"title", "rtx4090 review"}, {"url", "https://general.example/a"}, {"content", q}});
    } else {
      hits.push_back({{"title", "rtx4090 price guide"}, {"url", "https://general.example/a"}, {"content", q}});
    }
    c.send_response(200, "application/json", nlohmann::json{{"results", hits}}.dump());
  });
  state->web_search.urls.searxng = "http://127.0.0.1:" + std::to_string(searx.port());
  const std::string question = "price of the rtx4090 on reddit";
  auto outcome = sivo::testing::run_awaitable(search_web_for_chat(*state, question));
  EXPECT_EQ(outcome.backend, "searxng+searxng:community+searxng:platform");
  EXPECT_FALSE(outcome.error.has_value());
  std::vector<std::string> urls;
  for (const auto& h : outcome.results) urls.push_back(h.url);
  EXPECT_EQ(urls, std::vector<std::string>({"https://reddit.example/1", "https://general.example/a", "https://shop.example/"}));
  EXPECT_EQ(outcome.results[1].title, "rtx4090 review");
  std::lock_guard lock(asked_mutex);
  EXPECT_NE(std::find(asked.begin(), asked.end(), "shopping: " + question), asked.end());
}

}  // namespace
}  // namespace sivo::chat::web
