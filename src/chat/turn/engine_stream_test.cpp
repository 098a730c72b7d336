// The one reading loop of a local engine's streamed answer, against a real HTTP stream: records
// reach the transport's steps in order, the stream's end is told before the last unterminated
// line's record (with the failure of a stream that broke off) and the end's own step comes once,
// last; steps that stop after a chunk, and a client that stopped before anything came, end the
// reading with their own reason.
#include "chat/turn/engine_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;

// Steps that note what the loop gave them: "record:<n>", "record:end", "ends", "ends:error",
// "after" and "after:ended".
class NotingSteps final : public EngineStreamSteps {
 public:
  bool stop_after_first_chunk = false;
  bool client_stops = false;
  std::vector<std::string> trace;

  asio::awaitable<std::optional<http::AsyncHttpStream::Event>> next_event(
      http::AsyncHttpStream& stream) override {
    if (client_stops) co_return std::nullopt;
    http::AsyncHttpStream::Event event = co_await stream.next();
    co_return event;
  }
  void take_record(lanes::EngineStreamRecord&& record) override {
    trace.push_back(record.end ? "record:end" : "record:" + record.record.value("n", std::string("?")));
  }
  void stream_ends(const HttpError* error) override { trace.push_back(error ? "ends:error" : "ends"); }
  asio::awaitable<bool> after_records(bool ended) override {
    trace.push_back(ended ? "after:ended" : "after");
    co_return !stop_after_first_chunk;
  }
};

asio::awaitable<EngineStreamEnd> read_from(std::string url, NotingSteps& steps) {
  const auto executor = co_await asio::this_coro::executor;
  HttpClient client;
  HttpRequest request;
  request.url = std::move(url);
  http::AsyncHttpStream stream(client, std::move(request), executor);
  const EngineStreamEnd end = co_await read_engine_stream(stream, lanes::EngineFraming::sse, steps);
  co_return end;
}

// The trace without the chunk steps, whose number depends on how the bytes were split.
std::vector<std::string> without_chunk_steps(const std::vector<std::string>& trace) {
  std::vector<std::string> out;
  for (const std::string& step : trace)
    if (step != "after") out.push_back(step);
  return out;
}

TEST(EngineStreamLoop, GivesTheStepsEachRecordAndEndsForItsReason) {
  sivo::testing::StubHttpServer server(
      [](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
        if (request.target == "/broken") {
          // A length the body never reaches: the stream breaks off after its first record.
          c.send_head(200, "text/event-stream", {"Content-Length: 4096"});
          c.send("data: {\"n\":\"1\"}\n\n");
          return;
        }
        c.send_head(200, "text/event-stream");
        c.send("data: {\"n\":\"1\"}\n\n");
        c.send("data: {\"n\":\"2\"}\n\n");
        // The end marker without its line break: the reader finds it only when the stream ends.
        c.send("data: [DONE]");
      });
  struct Case {
    const char* name;
    const char* path;
    bool stop_after_first_chunk;
    bool client_stops;
    EngineStreamEnd end;
    std::vector<std::string> trace;  // without the chunk steps; for a stream that ended
  } cases[] = {
      {"read to the stream's end",
       "/stream",
       false,
       false,
       EngineStreamEnd::stream_ended,
       {"record:1", "record:2", "ends", "record:end", "after:ended"}},
      {"a stream that broke off",
       "/broken",
       false,
       false,
       EngineStreamEnd::stream_ended,
       {"record:1", "ends:error", "after:ended"}},
      {"steps that stop after a chunk", "/stream", true, false, EngineStreamEnd::steps_stopped, {}},
      {"a client that stopped", "/stream", false, true, EngineStreamEnd::client_stopped, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotingSteps steps;
    steps.stop_after_first_chunk = c.stop_after_first_chunk;
    steps.client_stops = c.client_stops;
    EXPECT_EQ(sivo::testing::run_awaitable(read_from(server.url(c.path), steps)), c.end);
    switch (c.end) {
      case EngineStreamEnd::stream_ended:
        EXPECT_EQ(without_chunk_steps(steps.trace), c.trace);
        break;
      case EngineStreamEnd::steps_stopped:
        ASSERT_FALSE(steps.trace.empty());
        EXPECT_EQ(steps.trace.back(), "after") << "the reading stops at the first chunk's step";
        EXPECT_EQ(std::count(steps.trace.begin(), steps.trace.end(), "after"), 1);
        EXPECT_EQ(std::count(steps.trace.begin(), steps.trace.end(), "ends"), 0);
        break;
      case EngineStreamEnd::client_stopped:
        EXPECT_TRUE(steps.trace.empty());
        break;
    }
  }
}

}  // namespace
}  // namespace sivo::chat
