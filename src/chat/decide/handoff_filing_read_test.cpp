// The handoff's section filing as the node starts it: on the blocking pool, its read raced against
// the filing's limit on the io executor, the sections it files kept for the next handoff.
#include "chat/decide/handoff_filing_read.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "http/blocking_pool.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io context with two threads for as long as the fixture lives.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// Waits (on the filing's own flag) until the filing started has ended.
bool filing_ended(const context::HandoffFiling& filing) {
  for (int i = 0; i < 2500 && filing.in_flight.load(); ++i) std::this_thread::sleep_for(2ms);
  return !filing.in_flight.load();
}

TEST(HandoffFilingRead, AFilingStartedByTheHandoffFilesItsLinesThroughTheReader) {
  Runtime runtime;
  http::BlockingPool pool("sivo-test-filing", 1 << 20, 1, {});
  std::atomic<http::BlockingPool*> slot{&pool};
  context::HandoffFiling filing;
  std::vector<SemanticReadRequest> asked;
  std::mutex asked_mutex;
  SemanticReader reader = [&](SemanticReadRequest request) -> asio::awaitable<SemanticReadOutcome> {
    {
      std::lock_guard lock(asked_mutex);
      asked.push_back(request);
    }
    co_return SemanticReadOutcome{true, R"({"lines":[{"i":0,"section":"goal"},{"i":1,"section":"handle"}]})"};
  };
  install_handoff_filing(filing, runtime.io.get_executor(), slot, reader, 18080);
  ASSERT_TRUE(filing.maybe_start({"  ship the invoice page", "src/invoice.html"}));
  ASSERT_TRUE(filing_ended(filing));
  EXPECT_EQ(filing.sections.lookup("ship the invoice page"), static_cast<uint8_t>(context::HandoffSection::goal));
  EXPECT_EQ(filing.sections.lookup("src/invoice.html"), static_cast<uint8_t>(context::HandoffSection::handle));
  std::lock_guard lock(asked_mutex);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].max_tokens, 512u);
  EXPECT_EQ(asked[0].chat_port, 18080);
  EXPECT_EQ(asked[0].schema, context::handoff_filing_schema());
  EXPECT_EQ(asked[0].messages[1]["content"], "0: ship the invoice page\n1: src/invoice.html");
}

TEST(HandoffFilingRead, WithoutAPoolOrAnAnswerNothingIsFiled) {
  Runtime runtime;
  context::HandoffFiling filing;
  // No pool: no filing starts, and the flag is free for the next handoff.
  std::atomic<http::BlockingPool*> none{nullptr};
  install_handoff_filing(filing, runtime.io.get_executor(), none,
                         [](SemanticReadRequest) -> asio::awaitable<SemanticReadOutcome> {
                           co_return SemanticReadOutcome{true, R"({"lines":[{"i":0,"section":"goal"}]})"};
                         },
                         0);
  EXPECT_TRUE(filing.maybe_start({"a goal"}));
  EXPECT_FALSE(filing.in_flight.load());
  EXPECT_EQ(filing.sections.size(), 0u);
  // A read no lane answered files nothing and frees the flag.
  http::BlockingPool pool("sivo-test-filing", 1 << 20, 1, {});
  std::atomic<http::BlockingPool*> slot{&pool};
  install_handoff_filing(filing, runtime.io.get_executor(), slot,
                         [](SemanticReadRequest) -> asio::awaitable<SemanticReadOutcome> {
                           co_return SemanticReadOutcome{false, "no lane answered"};
                         },
                         0);
  ASSERT_TRUE(filing.maybe_start({"a goal"}));
  ASSERT_TRUE(filing_ended(filing));
  EXPECT_EQ(filing.sections.size(), 0u);
}

}  // namespace
}  // namespace sivo::chat
