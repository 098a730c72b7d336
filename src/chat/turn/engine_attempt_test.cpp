// The one road of a turn's request to its engines, against a real HTTP stand-in: the ports in
// order, the same port asked again when a refusal or the reading says so, a refused or failed port
// followed by the next, an answer or a stop ending the asking, and the steps called in their
// order with the engine let go before the settling.
#include "chat/turn/engine_attempt.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "chat/turn/engine_stream.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;

// What each port does, attempt by attempt (a missing attempt repeats the last one).
struct PortScript {
  int status = 200;                                 // the stand-in's answer to the port's request
  std::vector<bool> refusal_again;                  // per refused attempt: asked again?
  std::vector<EngineAttempt> read;                  // per read: what the reading came to
  EngineAttempt settled = EngineAttempt::answered;  // what the settling came to
  bool engine_stops = false;                        // the wait for the engine's turn ends the turn
};

template <class T>
T nth_or_last(const std::vector<T>& list, size_t n, T fallback) {
  if (list.empty()) return fallback;
  return n < list.size() ? list[n] : list.back();
}

// Steps that note each call ("request:<port>", "engine:<port>", "head:<port>:<status>",
// "refused:<port>", "read:<port>", "settle:<port>") and answer from the scripts.
class ScriptedSteps final : public EngineAttemptSteps {
 public:
  ScriptedSteps(const sivo::testing::StubHttpServer& server, std::map<uint16_t, PortScript> scripts)
      : server_(server), scripts_(std::move(scripts)) {}

  bool stop_at_once = false;
  std::vector<std::string> trace;

  bool stopped() const override { return stop_at_once; }

  asio::awaitable<std::optional<HttpRequest>> request_for(uint16_t port) override {
    trace.push_back("request:" + std::to_string(port));
    HttpRequest request;
    request.url = server_.url("/" + std::to_string(scripts_.at(port).status));
    co_return request;
  }

  asio::awaitable<EngineTaken> take_engine(uint16_t port, const HttpRequest&) override {
    trace.push_back("engine:" + std::to_string(port));
    EngineTaken taken;
    if (scripts_.at(port).engine_stops) taken.end = EngineAttempt::stopped;
    co_return taken;
  }

  asio::awaitable<EngineHeadRead> read_head(uint16_t port, http::AsyncHttpStream& stream) override {
    EngineHeadRead read;
    std::expected<HttpHead, HttpError> head = co_await engine_head(stream);
    trace.push_back("head:" + std::to_string(port) + ":" + (head ? std::to_string(head->status) : "none"));
    if (head) read.head = *head;
    co_return read;
  }

  asio::awaitable<bool> refused(uint16_t port, int, http::AsyncHttpStream&) override {
    trace.push_back("refused:" + std::to_string(port));
    co_return nth_or_last(scripts_.at(port).refusal_again, refusals_[port]++, false);
  }

  asio::awaitable<EngineAttempt> read_answer(uint16_t port, http::AsyncHttpStream&) override {
    trace.push_back("read:" + std::to_string(port));
    co_return nth_or_last(scripts_.at(port).read, reads_[port]++, EngineAttempt::answered);
  }

  asio::awaitable<EngineAttempt> settle(uint16_t port) override {
    trace.push_back("settle:" + std::to_string(port));
    co_return scripts_.at(port).settled;
  }

 private:
  const sivo::testing::StubHttpServer& server_;
  std::map<uint16_t, PortScript> scripts_;
  std::map<uint16_t, size_t> refusals_;
  std::map<uint16_t, size_t> reads_;
};

TEST(EngineAttempt, PortsAreAskedInOrderUntilOneAnswersOrTheTurnStops) {
  // The stand-in answers each request with the status its path names.
  sivo::testing::StubHttpServer server(
      [](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
        c.send_response(std::stoi(request.target.substr(1)), "application/json", "{}");
      });
  struct Case {
    const char* name;
    std::vector<uint16_t> ports;
    std::map<uint16_t, PortScript> scripts;
    bool stop_at_once;
    bool with_client;
    std::optional<uint16_t> answered;
    bool stopped;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases = {
      {"the first port answers",
       {1, 2},
       {{1, {}}, {2, {}}},
       false,
       true,
       1,
       false,
       {"request:1", "engine:1", "head:1:200", "read:1", "settle:1"}},
      {"a refused port gives way to the next",
       {1, 2},
       {{1, {.status = 503}}, {2, {}}},
       false,
       true,
       2,
       false,
       {"request:1", "engine:1", "head:1:503", "refused:1", "request:2", "engine:2", "head:2:200", "read:2",
        "settle:2"}},
      {"a refusal asked again goes to the same port once more",
       {1},
       {{1, {.status = 413, .refusal_again = {true, false}}}},
       false,
       true,
       std::nullopt,
       false,
       {"request:1", "engine:1", "head:1:413", "refused:1", "request:1", "engine:1", "head:1:413",
        "refused:1"}},
      {"a reading that asks again is not settled",
       {1},
       {{1, {.read = {EngineAttempt::again, EngineAttempt::answered}}}},
       false,
       true,
       1,
       false,
       {"request:1", "engine:1", "head:1:200", "read:1", "request:1", "engine:1", "head:1:200", "read:1",
        "settle:1"}},
      {"an answer that settles to nothing gives way to the next port",
       {1, 2},
       {{1, {.settled = EngineAttempt::failed}}, {2, {}}},
       false,
       true,
       2,
       false,
       {"request:1", "engine:1", "head:1:200", "read:1", "settle:1", "request:2", "engine:2", "head:2:200",
        "read:2", "settle:2"}},
      {"a stop while waiting for the engine asks nothing more",
       {1, 2},
       {{1, {.engine_stops = true}}, {2, {}}},
       false,
       true,
       std::nullopt,
       true,
       {"request:1", "engine:1"}},
      {"a stop in the reading asks nothing more",
       {1, 2},
       {{1, {.read = {EngineAttempt::stopped}}}, {2, {}}},
       false,
       true,
       std::nullopt,
       true,
       {"request:1", "engine:1", "head:1:200", "read:1"}},
      {"a stopped turn asks no port", {1}, {{1, {}}}, true, true, std::nullopt, true, {}},
      {"without a client every port fails once its request is built",
       {1, 2},
       {{1, {}}, {2, {}}},
       false,
       false,
       std::nullopt,
       false,
       {"request:1", "request:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSteps steps(server, c.scripts);
    steps.stop_at_once = c.stop_at_once;
    HttpClient client;
    const EnginePortsAsked asked =
        sivo::testing::run_awaitable(ask_engine_ports(c.ports, c.with_client ? &client : nullptr, steps));
    EXPECT_EQ(asked.port, c.answered);
    EXPECT_EQ(asked.stopped, c.stopped);
    EXPECT_EQ(steps.trace, c.trace);
  }
}

}  // namespace
}  // namespace sivo::chat
