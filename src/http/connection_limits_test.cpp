#include "http/connection_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "http/event_stream.h"
#include "http/http_server.h"
#include "http/testing/loopback_test_server.h"
#include "http/testing/websocket_test_client.h"
#include "http/websocket.h"

namespace sivo::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ConnectionLimitsFromEnv, DefaultsAndClampedValues) {
  const ConnectionLimits defaults = connection_limits_from_env(MapEnv{});
  EXPECT_EQ(defaults.header_timeout, 10s);
  EXPECT_EQ(defaults.body_progress_timeout, 30s);
  EXPECT_EQ(defaults.idle_timeout, 60s);
  EXPECT_EQ(defaults.max_per_peer, 128u);
  EXPECT_EQ(defaults.max_total, 1024u);
  EXPECT_EQ(defaults.max_waiting_per_peer, 32u);
  EXPECT_EQ(defaults.waiting_grace, 1s);

  const ConnectionLimits set =
      connection_limits_from_env(MapEnv{{"SIVO_HTTP_HEADER_TIMEOUT_SECS", "3"},
                                        {"SIVO_HTTP_BODY_TIMEOUT_SECS", "0"},
                                        {"SIVO_HTTP_IDLE_TIMEOUT_SECS", "99999"},
                                        {"SIVO_HTTP_MAX_CONNECTIONS_PER_PEER", "8"},
                                        {"SIVO_HTTP_MAX_CONNECTIONS", "lots"},
                                        {"SIVO_HTTP_MAX_WAITING_CONNECTIONS_PER_PEER", "5"},
                                        {"SIVO_HTTP_WAITING_GRACE_MS", "250"}});
  EXPECT_EQ(set.header_timeout, 3s);
  EXPECT_EQ(set.body_progress_timeout, 1s);  // clamped up: a zero deadline would close everything
  EXPECT_EQ(set.idle_timeout, 3600s);
  EXPECT_EQ(set.max_per_peer, 8u);
  EXPECT_EQ(set.max_total, 1024u);  // not a number: the default
  EXPECT_EQ(set.max_waiting_per_peer, 5u);
  EXPECT_EQ(set.waiting_grace, 250ms);
  EXPECT_EQ(connection_limits_from_env(MapEnv{{"SIVO_HTTP_WAITING_GRACE_MS", "0"}}).waiting_grace, 0ms);
  EXPECT_EQ(connection_limits_from_env(MapEnv{{"SIVO_HTTP_WAITING_GRACE_MS", "60000"}}).waiting_grace, 10s);
}

TEST(ConnectionGate, CapsPerPeerAndOverallAndFreesAPlaceWithItsTicket) {
  ConnectionGate gate(2, 3);
  auto admit_placed = [&](const char* peer) {
    auto ticket = gate.admit(peer);
    if (ticket && !ticket->promote()) ticket.reset();
    return ticket;
  };
  auto a1 = admit_placed("10.0.0.1");
  auto a2 = admit_placed("10.0.0.1");
  ASSERT_TRUE(a1 && a2);
  auto a3 = gate.admit("10.0.0.1");
  ASSERT_TRUE(a3) << "a connection waits for its header whatever its peer holds";
  EXPECT_FALSE(a3->promote()) << "the peer is at its cap";
  a3.reset();
  auto b1 = admit_placed("10.0.0.2");
  ASSERT_TRUE(b1);
  EXPECT_FALSE(gate.admit("10.0.0.3")) << "the server is at its cap";
  EXPECT_EQ(gate.open_connections(), 3u);

  a1.reset();
  EXPECT_EQ(gate.open_connections(), 2u);
  auto moved = std::move(*b1);
  b1.reset();  // a moved-from ticket holds nothing
  EXPECT_EQ(gate.open_connections(), 2u);
  EXPECT_TRUE(moved.promote()) << "a placed connection keeps its place";
  EXPECT_TRUE(admit_placed("10.0.0.1"));  // released again at once
  EXPECT_TRUE(admit_placed("10.0.0.3"));
}

// Connections that have not sent a header have a budget of their own: they never take the places
// of the peer's speaking connections, and a new one displaces the peer's oldest waiting one.
TEST(ConnectionGate, WaitingConnectionsHaveTheirOwnBudgetAndTheOldestMakesRoom) {
  ConnectionGate gate(2, 100, 3);
  std::vector<int> displaced;
  std::vector<std::optional<ConnectionGate::Ticket>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(gate.admit("127.0.0.1", [&displaced, i] { displaced.push_back(i); }));
    ASSERT_TRUE(waiting.back()) << i;
  }
  EXPECT_EQ(displaced, (std::vector<int>{0, 1})) << "the oldest waiting ones made room, in order";
  EXPECT_FALSE(waiting[0]->promote()) << "a displaced connection gets no place";
  // The speaking connections still have their whole budget.
  EXPECT_TRUE(waiting[4]->promote());
  EXPECT_TRUE(waiting[3]->promote());
  EXPECT_FALSE(waiting[2]->promote()) << "the peer's cap of speaking connections holds";
  // Promoted ones left the waiting budget: two new ones displace nobody.
  auto fresh1 = gate.admit("127.0.0.1", [&] { displaced.push_back(10); });
  auto fresh2 = gate.admit("127.0.0.1", [&] { displaced.push_back(11); });
  EXPECT_EQ(displaced, (std::vector<int>{0, 1}));
  // Another peer's waiting connections are counted apart.
  auto other = gate.admit("127.0.0.2", [&] { displaced.push_back(20); });
  EXPECT_EQ(displaced.size(), 2u);
  // Displaced connections hold their overall place until they close.
  EXPECT_EQ(gate.open_connections(), 8u);
  waiting[0].reset();
  waiting[1].reset();
  EXPECT_EQ(gate.open_connections(), 6u);
}

// Connections younger than the grace are a burst arriving: the waiting cap closes none of them
// until the peer holds twice the cap; past that the oldest makes room as it does once they have
// waited the grace, so connections that never speak still hold a bounded number of places.
TEST(ConnectionGate, ABurstWithinTheGraceHoldsTwiceTheWaitingBudget) {
  ConnectionGate gate(100, 1000, 3, std::chrono::hours(1));
  std::vector<int> displaced;
  std::vector<std::optional<ConnectionGate::Ticket>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(gate.admit("127.0.0.1", [&displaced, i] { displaced.push_back(i); }));
    ASSERT_TRUE(waiting.back()) << i;
    if (i == 5) {
      EXPECT_TRUE(displaced.empty()) << "a burst of twice the budget displaces nobody";
    }
  }
  EXPECT_EQ(displaced, (std::vector<int>{0, 1}));
  for (int i = 2; i < 8; ++i) EXPECT_TRUE(waiting[i]->promote()) << i;
  EXPECT_FALSE(waiting[0]->promote());

  // Without a grace the cap holds at once, as for connections that have waited it.
  ConnectionGate strict(100, 1000, 3, 0ms);
  std::vector<int> closed;
  std::vector<std::optional<ConnectionGate::Ticket>> held;
  for (int i = 0; i < 5; ++i)
    held.push_back(strict.admit("127.0.0.1", [&closed, i] { closed.push_back(i); }));
  EXPECT_EQ(closed, (std::vector<int>{0, 1}));
}

// Between requests a placed connection idles, and at a cap the idle one least recently used makes
// room: the peer's own for the per-peer cap, any peer's for the overall cap. A busy connection
// (mid-request, a stream, a socket session) never does, and without an idle one the cap refuses.
TEST(ConnectionGate, AtACapTheLeastRecentlyUsedIdleConnectionYieldsItsPlace) {
  struct Held {
    std::string name;
    std::optional<ConnectionGate::Ticket> ticket;
    bool idles;
  };
  const struct {
    const char* name;
    size_t max_per_peer, max_total;
    std::vector<std::pair<const char*, bool>> held;  // peer and whether it idles, least recently used first
    const char* newcomer;
    std::optional<size_t> displaced;  // the index of the held connection that makes room
  } cases[] = {
      {"the peer's cap, the least recently used idle one of the peer",
       3,
       100,
       {{"10.0.0.2", true}, {"10.0.0.1", false}, {"10.0.0.1", true}, {"10.0.0.1", true}},
       "10.0.0.1",
       2},
      {"the peer's cap with none of the peer idling",
       2,
       100,
       {{"10.0.0.1", false}, {"10.0.0.1", false}, {"10.0.0.2", true}},
       "10.0.0.1",
       std::nullopt},
      {"the overall cap, the least recently used idle one of any peer",
       10,
       3,
       {{"10.0.0.1", false}, {"10.0.0.2", true}, {"10.0.0.1", true}},
       "10.0.0.3",
       1},
      {"the overall cap with nothing idling",
       10,
       2,
       {{"10.0.0.1", false}, {"10.0.0.2", false}},
       "10.0.0.3",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionGate gate(c.max_per_peer, c.max_total);
    std::vector<int> evicted;
    std::vector<Held> held;
    for (size_t i = 0; i < c.held.size(); ++i) {
      auto ticket = gate.admit(c.held[i].first, [&evicted, i] { evicted.push_back(static_cast<int>(i)); });
      ASSERT_TRUE(ticket && ticket->promote()) << i;
      held.push_back({c.held[i].first, std::move(ticket), c.held[i].second});
    }
    for (auto& h : held)
      if (h.idles) h.ticket->idle();
    const size_t open_before = gate.open_connections();
    auto newcomer = gate.admit(c.newcomer);
    const bool placed = newcomer && newcomer->promote();
    if (!c.displaced) {
      EXPECT_FALSE(placed) << "refused at the cap";
      EXPECT_TRUE(evicted.empty());
      for (auto& h : held) EXPECT_TRUE(h.ticket->busy()) << h.name << " keeps its place";
      continue;
    }
    ASSERT_TRUE(placed);
    EXPECT_EQ(evicted, std::vector<int>{static_cast<int>(*c.displaced)});
    EXPECT_EQ(gate.open_connections(), open_before) << "the displaced place was handed over";
    for (size_t i = 0; i < held.size(); ++i)
      EXPECT_EQ(held[i].ticket->busy(), i != *c.displaced) << i << ": only the displaced one lost its place";
    // The displaced connection's place is already counted out: its close frees nothing more.
    const size_t open = gate.open_connections();
    held[*c.displaced].ticket.reset();
    EXPECT_EQ(gate.open_connections(), open);
  }
}

// A connection that turned busy again keeps its place, and once it idles again it is the most
// recently used: the other idle one yields first.
TEST(ConnectionGate, AConnectionBusyAgainKeepsItsPlaceAndIsTheLastToYield) {
  ConnectionGate gate(2, 100);
  std::vector<int> evicted;
  auto first = gate.admit("127.0.0.1", [&] { evicted.push_back(1); });
  auto second = gate.admit("127.0.0.1", [&] { evicted.push_back(2); });
  ASSERT_TRUE(first && first->promote() && second && second->promote());
  first->idle();
  EXPECT_TRUE(first->busy()) << "its next request came";
  auto third = gate.admit("127.0.0.1", [&] { evicted.push_back(3); });
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->promote()) << "a busy connection never makes room";
  EXPECT_TRUE(evicted.empty());
  second->idle();
  first->idle();
  EXPECT_TRUE(third->promote());
  EXPECT_EQ(evicted, std::vector<int>{2}) << "the one used less recently yields";
  EXPECT_FALSE(second->busy()) << "its place is gone";
  EXPECT_TRUE(first->busy());
  EXPECT_EQ(gate.open_connections(), 2u) << "the displaced one is counted out";
  second.reset();
  EXPECT_EQ(gate.open_connections(), 2u);
  first.reset();
  third.reset();
  EXPECT_EQ(gate.open_connections(), 0u);
}

// A raw client socket from a chosen loopback address, with a deadline on every wait.
class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    ok_ = ok_ && ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return ok_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `needle` has arrived; false when it does not within `limit`.
  bool read_until(std::string_view needle, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (received_.find(needle) == std::string::npos)
      if (!read_some(end)) return false;
    return true;
  }
  // Reads until the server closes the connection; how long that took from the call, or nothing
  // when it is still open after `limit`.
  std::optional<std::chrono::milliseconds> time_until_closed(std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    while (read_some(start + limit)) {
    }
    if (!closed_) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  const std::string& received() const { return received_; }

 private:
  // One read; false when the deadline passed or the connection closed.
  bool read_some(Clock::time_point end) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {  // an orderly close or a reset: either way the server let go
      closed_ = true;
      return false;
    }
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  std::string received_;
};

// A server on 127.0.0.1, port 0, with the given options, run by two threads for the test.
class LimitedServer : public ::testing::Test {
 protected:
  void start(Handler handler, ServerOptions options) {
    server_.start(std::move(handler), std::move(options));
    port_ = server_.port();
  }

  static asio::awaitable<Response> answer_ok(Request&) { co_return Response::text(200, "ok"); }

  uint16_t port_ = 0;
  testing::LoopbackTestServer server_;
};

TEST_F(LimitedServer, EachSlowPatternIsClosedByItsDeadline) {
  ServerOptions options;
  options.limits.header_timeout = 300ms;
  options.limits.body_progress_timeout = 500ms;
  options.limits.idle_timeout = 700ms;
  start(answer_ok, options);

  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const struct {
    const char* name;
    std::string bytes;
    std::chrono::milliseconds deadline;
    bool answered;  // the request was whole and answered before the connection idled
  } cases[] = {
      {"no bytes at all", "", 300ms, false},
      {"a header that never ends", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 300ms, false},
      {"an idle keep-alive connection", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 700ms, true},
      {"a chunked body without its last chunk", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       500ms, false},
      {"fewer body bytes than Content-Length", head + "Content-Length: 100\r\n\r\nonly some", 500ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(c.bytes));
    const auto closed_after = client.time_until_closed(c.deadline + 1500ms);
    ASSERT_TRUE(closed_after) << "still open";
    // The timer starts when the server reads the bytes, a moment before the client starts its clock.
    EXPECT_GE(*closed_after, c.deadline - 150ms);
    if (c.answered)
      EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 OK")) << client.received();
    else
      EXPECT_EQ(client.received(), "") << "a request cut by a deadline gets no answer";
  }
}

// The idle time counts from the end of the last request, however long the connection has been in
// use: requests that keep coming for several idle periods are all answered, and the connection is
// closed one idle period after the last of them.
TEST_F(LimitedServer, AConnectionInUseOutlivesItsIdleTimeAndClosesOnceSilent) {
  ServerOptions options;
  options.limits.idle_timeout = 300ms;
  start([](Request& request) -> asio::awaitable<Response> { co_return Response::text(200, request.path); },
        options);
  RawClient client(port_);
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 9; ++i) {
    // Pauses shorter than the idle time, some of them close to it.
    if (i > 0) std::this_thread::sleep_for(i % 3 == 0 ? 250ms : 100ms);
    const std::string path = "/r" + std::to_string(i) + "-";
    ASSERT_TRUE(client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(client.read_until(path, 2s)) << "request " << i << ": " << client.received();
  }
  const auto closed_after = client.time_until_closed(300ms + 1500ms);
  ASSERT_TRUE(closed_after) << "still open";
  EXPECT_GE(*closed_after, 300ms - 150ms);
  EXPECT_LE(*closed_after, 300ms + 400ms);
}

TEST_F(LimitedServer, ABodyThatKeepsComingOutlivesTheProgressDeadline) {
  ServerOptions options;
  options.limits.body_progress_timeout = 400ms;
  start([](Request& request) -> asio::awaitable<Response> { co_return Response::text(200, request.body); },
        options);
  RawClient client(port_);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\n\r\nabc"));
  // Each piece comes within the progress time; all of them together take longer than it.
  for (const char* piece : {"def", "ghi"}) {
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(client.send(piece));
  }
  ASSERT_TRUE(client.read_until("abcdefghi", 2s)) << client.received();
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 OK"));
}

// The caps refuse a connection when none of the connections that hold them idles: here each is
// mid-request, its header read and its body awaited.
TEST_F(LimitedServer, OverTheCapsIsAnswered503AndAPlaceFreesWhenAConnectionCloses) {
  ServerOptions options;
  options.limits.max_per_peer = 2;
  options.limits.max_total = 3;
  start(answer_ok, options);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The server's "100 Continue" tells that the connection has its place and waits for the body.
  const std::string upload =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  // A refused connection keeps its place until the server has seen it close, a moment after the
  // client sees the close: a place the test expects free is asked for again within that moment.
  auto open_mid_request = [&](const char* from) {
    std::unique_ptr<RawClient> client;
    for (const auto end = Clock::now() + 3s; Clock::now() < end;) {
      client = std::make_unique<RawClient>(port_, from);
      EXPECT_TRUE(client->ok() && client->send(upload));
      if (client->read_until("HTTP/1.1 100 Continue\r\n\r\n", 2s)) return client;
      if (!client->received().starts_with("HTTP/1.1 503")) break;
    }
    ADD_FAILURE() << from << ": " << client->received();
    return client;
  };
  auto expect_refused = [&](const char* from) {
    RawClient client(port_, from);
    ASSERT_TRUE(client.ok());
    client.send(request);
    ASSERT_TRUE(client.time_until_closed(3s)) << from << ": over the cap yet still open";
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 503 Service Unavailable")) << client.received();
  };

  auto first = open_mid_request("127.0.0.1");
  auto second = open_mid_request("127.0.0.1");
  expect_refused("127.0.0.1");                      // the peer's cap
  auto other_peer = open_mid_request("127.0.0.2");  // another peer still has room
  expect_refused("127.0.0.3");                      // the overall cap

  first.reset();  // closing one frees its place once the server has seen the close
  bool served = false;
  for (const auto end = Clock::now() + 5s; !served && Clock::now() < end;) {
    RawClient again(port_, "127.0.0.1");
    ASSERT_TRUE(again.ok() && again.send(request));
    served = again.read_until("\r\n\r\nok", 1s);
  }
  EXPECT_TRUE(served) << "no place freed after a connection closed";
  // The connections mid-request were never closed for the others.
  ASSERT_TRUE(second->send("hello"));
  EXPECT_TRUE(second->read_until("\r\n\r\nok", 2s)) << second->received();
}

// Silent and half-sent connections of a peer hold only their own budget: the peer's oldest are
// closed for new ones, and a connection that sends its request is answered all the same.
TEST_F(LimitedServer, SilentConnectionsNeverLockOutAPeerThatSpeaks) {
  ServerOptions options;
  options.limits.max_per_peer = 4;
  options.limits.max_waiting_per_peer = 3;
  options.limits.waiting_grace = 0ms;  // these connections stay silent: no burst to wait for
  options.gate = std::make_shared<ConnectionGate>(options.limits);
  const auto gate = options.gate;
  start(answer_ok, options);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(silent.back()->ok());
    if (i % 2 == 1) {
      ASSERT_TRUE(silent.back()->send("GET / HTTP/1.1\r\nHost: 127.0"));
    }
  }
  // The seven oldest were displaced, answered 503 with a time to come back (what the half-sent
  // ones had sent is read and dropped) and closed; the three newest still wait.
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(silent[i]->time_until_closed(3s)) << "connection " << i << " still open";
    EXPECT_TRUE(silent[i]->received().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << i;
    EXPECT_NE(silent[i]->received().find("\r\nretry-after: 1\r\n"), std::string::npos)
        << i << ": " << silent[i]->received();
  }
  for (int i = 7; i < 10; ++i) EXPECT_FALSE(silent[i]->time_until_closed(200ms)) << "connection " << i;

  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> speaking;
  for (int i = 0; i < 4; ++i) {
    speaking.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(speaking.back()->ok() && speaking.back()->send(request));
    EXPECT_TRUE(speaking.back()->read_until("\r\n\r\nok", 2s)) << i << ": " << speaking.back()->received();
  }
  // The speaking budget is full of kept-alive connections that idle: a fifth request takes the
  // place of the one least recently used, which is closed with nothing more sent. A client has
  // its answer a moment before the server marks the connection idle; under load that moment can
  // outlast the later requests, so the fifth waits until all four idle.
  for (const auto end = Clock::now() + 5s; gate->idle_connections() < 4 && Clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(gate->idle_connections(), 4u);
  RawClient fifth(port_);
  ASSERT_TRUE(fifth.ok() && fifth.send(request));
  EXPECT_TRUE(fifth.read_until("\r\n\r\nok", 2s)) << fifth.received();
  const std::string answered = speaking[0]->received();
  EXPECT_TRUE(speaking[0]->time_until_closed(3s)) << "the least recently used connection is still open";
  EXPECT_EQ(speaking[0]->received(), answered);
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(speaking[i]->time_until_closed(100ms)) << "connection " << i;
}

// Two messages, each after a pause longer than every request deadline of the test below.
asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}
asio::awaitable<void> send_events_late(EventSender sender) {
  for (const char* word : {"late", "later"}) {
    co_await pause(600ms);
    co_await sender.send(word);
  }
}
asio::awaitable<void> talk_late(std::shared_ptr<WebSocket> socket) {
  for (const char* word : {"late", "later"}) {
    co_await pause(600ms);
    co_await socket->send_text(word);
  }
  co_await socket->close(1000, "done");
}

TEST_F(LimitedServer, StreamsAndSocketsOutliveTheRequestDeadlines) {
  ServerOptions options;
  options.limits.header_timeout = 200ms;
  options.limits.body_progress_timeout = 200ms;
  options.limits.idle_timeout = 200ms;
  start(
      [](Request& request) -> asio::awaitable<Response> {
        if (request.path == "/ws") co_return websocket_response(request, talk_late);
        auto made = make_event_stream_response({.capacity = 4, .keep_alive = 60s});
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, send_events_late(std::move(made.sender)), asio::detached);
        co_return std::move(made.response);
      },
      options);

  RawClient events(port_);
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(events.read_until("data: later\n\n", 5s)) << events.received();
  EXPECT_NE(events.received().find("data: late\n\n"), std::string::npos);

  auto socket = testing::connect_websocket(port_, "/ws");
  ASSERT_TRUE(socket.client) << socket.status << " " << socket.error;
  EXPECT_EQ(socket.client->read_text(5s), "late");
  EXPECT_EQ(socket.client->read_text(5s), "later");
}

// A stream that ticks until its client has gone, and a socket session that echoes until closed:
// neither ends on its own while a test holds it.
asio::awaitable<void> tick_until_gone(EventSender sender) {
  for (int i = 0; i < 300; ++i) {
    if (!co_await sender.send("tick " + std::to_string(i))) co_return;
    co_await pause(100ms);
  }
}
asio::awaitable<void> echo(std::shared_ptr<WebSocket> socket) {
  for (;;) {
    auto message = co_await socket->read();
    if (!message || !co_await socket->send_text(message->data)) co_return;
  }
}

// At the peer's cap an event stream and a WebSocket session keep their places: only the kept-alive
// connection that idles between requests yields, the least recently used first, each time a new one comes.
TEST_F(LimitedServer, IdleKeptAliveConnectionsYieldAtTheCapWhileStreamsAndSocketsKeepTheirPlaces) {
  ServerOptions options;
  options.limits.max_per_peer = 4;
  const auto gate = std::make_shared<ConnectionGate>(options.limits);
  options.gate = gate;
  start(
      [](Request& request) -> asio::awaitable<Response> {
        if (request.path == "/ws") co_return websocket_response(request, echo);
        if (request.path != "/events") co_return Response::text(200, "ok");
        auto made = make_event_stream_response({.capacity = 4, .keep_alive = 60s});
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, tick_until_gone(std::move(made.sender)), asio::detached);
        co_return std::move(made.response);
      },
      options);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  RawClient events(port_);
  ASSERT_TRUE(events.ok() && events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(events.read_until("data: tick 0\n\n", 2s)) << events.received();
  auto socket = testing::connect_websocket(port_, "/ws");
  ASSERT_TRUE(socket.client) << socket.status << " " << socket.error;

  // The stream and the socket hold two places, two kept-alive connections the other two; each new
  // one takes the place of the idle one least recently used.
  std::vector<std::unique_ptr<RawClient>> kept;
  for (int i = 0; i < 4; ++i) {
    // A client has its answer a moment before the server marks the connection idle; under load
    // that moment can outlast the next connection's request, so each new one at the cap waits
    // until the two kept-alive connections before it idle.
    if (i >= 2) {
      for (const auto end = Clock::now() + 5s; gate->idle_connections() < 2 && Clock::now() < end;)
        std::this_thread::sleep_for(5ms);
      ASSERT_EQ(gate->idle_connections(), 2u) << i;
    }
    kept.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(kept.back()->ok() && kept.back()->send(request));
    ASSERT_TRUE(kept.back()->read_until("\r\n\r\nok", 2s)) << i << ": " << kept.back()->received();
    if (i >= 2) {
      // Closed with nothing more sent; the one that came after it stays.
      const std::string answered = kept[i - 2]->received();
      EXPECT_TRUE(kept[i - 2]->time_until_closed(3s)) << i - 2 << " still open";
      EXPECT_EQ(kept[i - 2]->received(), answered);
      EXPECT_FALSE(kept[i - 1]->time_until_closed(50ms)) << i - 1 << " closed";
    }
  }

  // With the stream and the socket holding two places and the kept-alive two mid-request (their
  // header read, their body awaited), nothing idles: a new connection is refused and nobody is
  // closed for it.
  const std::string upload =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  for (int i : {2, 3}) {
    ASSERT_TRUE(kept[i]->send(upload));
    ASSERT_TRUE(kept[i]->read_until("HTTP/1.1 100 Continue\r\n\r\n", 2s)) << kept[i]->received();
  }
  RawClient refused(port_);
  ASSERT_TRUE(refused.ok() && refused.send(request));
  ASSERT_TRUE(refused.time_until_closed(3s));
  EXPECT_TRUE(refused.received().starts_with("HTTP/1.1 503")) << refused.received();
  for (int i : {2, 3}) {
    ASSERT_TRUE(kept[i]->send("body"));
    EXPECT_TRUE(kept[i]->read_until("100 Continue\r\n\r\nHTTP/1.1 200 OK", 2s)) << kept[i]->received();
  }
  size_t ticks = 0;  // the ticks so far, numbered from 0: the next one is numbered so
  for (size_t at = 0; (at = events.received().find("data: tick ", at)) != std::string::npos; ++at) ++ticks;
  EXPECT_TRUE(events.read_until("data: tick " + std::to_string(ticks) + "\n\n", 5s))
      << "the stream goes on: " << events.received();
  ASSERT_TRUE(socket.client->send_text("still here"));
  EXPECT_EQ(socket.client->read_text(5s), "still here");
}

}  // namespace
}  // namespace sivo::http
