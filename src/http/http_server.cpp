// Listener take-over, the accept loop and the per-connection request loop.
#include "http/http_server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "core/log.h"
#include "core/request_context.h"
#include "http/beast_short_names.h"
#include "http/connection.h"
#include "http/request_framing.h"
#include "http/tls_identity.h"
#include "http/response_writer.h"
#include "http/websocket_transport.h"
#include "http/wire_write.h"

namespace sivo::http {
namespace {

using namespace beast_short_names;

// Generous enough for long cookies and bearer tokens, small enough to bound a bad client.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// After refusing a body the rest of it is read and thrown away (within these bounds) before
// closing: closing with unread data makes the kernel reset the connection, and the client would
// lose the refusal it has not read yet.
constexpr uint64_t kMaxDrainBytes = 16 * 1024 * 1024;
constexpr std::chrono::seconds kDrainTime{5};
// A connection over the caps gets its 503 and a short drain, bounded so that refusing a flood of
// connections holds little.
constexpr std::chrono::seconds kOverCapacityTime{1};
constexpr uint64_t kOverCapacityDrainBytes = 64 * 1024;
// What one read of a kept-alive connection's next request takes at most while it waits idle.
constexpr size_t kIdleReadBytes = 4096;

struct Endpoints {
  tcp::endpoint remote;
  tcp::endpoint local;
  bool tls = false;  // the bytes come decrypted from the port's TLS layer
};

std::string endpoint_text(const tcp::endpoint& e) {
  const auto address = e.address().to_string();
  return e.address().is_v6() ? fmt::format("[{}]:{}", address, e.port())
                             : fmt::format("{}:{}", address, e.port());
}

// The connection's addresses as every request on it carries them, written once per connection
// rather than once per request.
struct EndpointTexts {
  explicit EndpointTexts(const Endpoints& ends)
      : remote_address(ends.remote.address().to_string()),
        remote_port(ends.remote.port()),
        local_address(ends.local.address().to_string()),
        local_port(ends.local.port()),
        peer(endpoint_text(ends.remote)),
        tls(ends.tls) {}
  std::string remote_address;
  uint16_t remote_port;
  std::string local_address;
  uint16_t local_port;
  std::string peer;  // "address:port", "[v6]:port"
  bool tls;
};

Request to_request(bhttp::request<bhttp::string_body>&& wire, const EndpointTexts& ends) {
  Request request;
  request.method = std::string(wire.method_string());
  request.target = std::string(wire.target());
  const size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : wire)
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(wire.body());
  request.peer = Peer{ends.remote_address, ends.remote_port};
  request.peer.tls = ends.tls;
  request.local_address = ends.local_address;
  request.local_port = ends.local_port;
  request.context.peer = ends.peer;
  return request;
}

// The answer to a request whose handler threw: logged and reported, and a plain 500 for the client.
Response failed_handler_answer(const Request& request, const std::exception_ptr& error,
                               const ServerOptions& options) {
  const std::string what = describe_exception(error);
  log::err(fmt::format("[Sivo Server] handler for {} {} failed: {}", request.method, request.path, what));
  if (options.panic_reporter)
    options.panic_reporter(current_thread_name(), fmt::format("request handler for {} {} failed: {}",
                                                              request.method, request.path, what));
  return Response::error(500, "Internal Server Error");
}

// Answers a request the transport refuses itself, then closes the connection.
asio::awaitable<void> refuse_and_close(Connection& connection, Response response, unsigned version,
                                       bool drain, std::chrono::seconds time_limit = kDrainTime,
                                       uint64_t max_drain_bytes = kMaxDrainBytes) {
  WriteContext context{.head_request = false, .version = version, .keep_alive = false};
  connection.stream.expires_after(time_limit);
  co_await write_response(connection.stream, response, context);
  beast::error_code ec;
  connection.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (drain) {
    connection.stream.expires_after(time_limit);
    std::vector<char> scratch(16 * 1024);
    uint64_t drained = 0;
    while (drained < max_drain_bytes) {
      auto [read_ec, n] = co_await connection.stream.async_read_some(asio::buffer(scratch), kTuple);
      if (read_ec) break;
      drained += n;
    }
  }
  connection.stream.socket().close(ec);
}

bool is_quiet_close(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout;
}

bool expects_continue(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& header = parser.get();
  return header.version() >= 11 && beast::iequals(header[bhttp::field::expect], "100-continue");
}

// The idle deadline of a kept-alive connection, kept without a timer armed and cancelled around
// every request: each of those costs a system call to move the context's timer when requests come
// back to back. One timer stays armed at the earliest deadline it was set for; when it fires and
// the connection has been given more time since, it is armed again for the new deadline, so a busy
// connection moves it about once per idle period. A connection still waiting when its deadline
// passes has its read cancelled. The timer's handler runs on the connection's own executor, so it
// never runs beside the connection's steps; the state it shares is kept alive by the handler after
// the connection has gone.
class IdleWatch {
 public:
  explicit IdleWatch(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  ~IdleWatch() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }

  // The connection waits for its next request until `deadline`; deadlines never move back.
  void begin(std::chrono::steady_clock::time_point deadline) {
    state_->deadline = deadline;
    state_->waiting = true;
    if (!state_->armed) arm(state_);
  }
  void end() { state_->waiting = false; }

 private:
  struct State {
    explicit State(tcp::socket& s) : timer(s.get_executor()), socket(&s) {}
    asio::steady_timer timer;
    tcp::socket* socket;  // null once the connection is gone
    std::chrono::steady_clock::time_point deadline{};
    bool waiting = false;
    bool armed = false;
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->armed = true;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state](const beast::error_code& ec) {
      state->armed = false;
      if (ec || !state->socket || !state->waiting) return;  // the next wait arms it again
      if (std::chrono::steady_clock::now() < state->deadline) {
        arm(state);
        return;
      }
      beast::error_code cancel_ec;
      state->socket->cancel(cancel_ec);
    });
  }

  std::shared_ptr<State> state_;
};

// While a handler runs the connection reads nothing. A client that closes its end meanwhile, or
// whose connection resets, will never read the answer: the request's cancel token is set, so work
// that watches it (a render on a runtime, a model's generation) stops instead of running on for
// nobody. The watch only peeks; bytes of a pipelined next request end it and stay for the
// connection. Like the idle watch, its handler runs on the connection's executor and shares state
// kept alive by the handler after the watch has gone.
// The wait is armed only once the handler first suspends: a wait for readiness makes the reactor
// re-register the socket (one epoll_ctl), which a handler that answers at once (a UI file, /health)
// would pay on every request for nothing. The arming is posted to the connection's executor, so it
// runs when the handler yields it; by then a handler that answered at once has dropped the watch.
// A client gone before the wait starts is still seen: the wait reports a socket already readable.
class HangupWatch {
 public:
  HangupWatch(tcp::socket& socket, std::shared_ptr<CancelToken> cancel)
      : state_(std::make_shared<State>(&socket, std::move(cancel))) {
    if (!state_->cancel) return;
    asio::post(socket.get_executor(), [state = state_] {
      if (state->socket) arm(state);
    });
  }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;
  ~HangupWatch() {
    tcp::socket* socket = std::exchange(state_->socket, nullptr);
    // Nothing else is pending on the socket while the handler runs: only the watch's wait ends.
    beast::error_code ec;
    if (socket && state_->waiting) socket->cancel(ec);
  }

 private:
  struct State {
    State(tcp::socket* s, std::shared_ptr<CancelToken> c) : socket(s), cancel(std::move(c)) {}
    tcp::socket* socket;  // null once the handler has answered
    std::shared_ptr<CancelToken> cancel;
    bool waiting = false;
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->waiting = true;
    state->socket->async_wait(tcp::socket::wait_read, [state](const beast::error_code& ec) {
      state->waiting = false;
      if (!state->socket) return;
      if (ec) {
        if (ec != asio::error::operation_aborted) state->cancel->cancel();
        return;
      }
      char byte = 0;
      const ssize_t n = ::recv(state->socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // the client sent more: it is still there
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        arm(state);
        return;
      }
      state->cancel->cancel();  // end of stream or a reset: the client has gone
    });
  }

  std::shared_ptr<State> state_;
};

// Parses what the connection already read into the request head. A kept-alive connection's next
// head has usually arrived whole with its first bytes, and parsed here it takes no round through
// the io context; an error is the parser's, and a head still incomplete (nothing consumed) is
// read the asynchronous way.
beast::error_code parse_buffered_head(beast::flat_buffer& buffer,
                                      bhttp::request_parser<bhttp::empty_body>& head) {
  beast::error_code ec;
  if (buffer.size() == 0) return ec;
  const size_t used = head.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == bhttp::error::need_more) ec = {};
  return ec;
}

// Answers a connection over the caps with 503 and closes it (its request, if any, is not served).
asio::awaitable<void> refuse_over_capacity(Connection& connection) {
  Response busy = Response::error(503, "Too many open connections");
  busy.headers.set("retry-after", "1");
  co_await refuse_and_close(connection, std::move(busy), 11, true, kOverCapacityTime,
                            kOverCapacityDrainBytes);
}

asio::awaitable<void> refuse_over_capacity(tcp::socket socket) {
  Connection connection{beast::tcp_stream(std::move(socket)), {}};
  co_await refuse_over_capacity(connection);
}

// A connection that a newer one displaced (a waiting one of its peer, or an idle kept-alive one at
// a cap) stops reading: what its client has sent so far is still read, then every read ends as the
// stream's end. A waiting one is then answered 503 with a time to come back, so that a client of a
// burst past the caps is told to retry rather than left with a close it cannot tell from a crash;
// an idle one is answered so only when its next request had come. Touched only on the
// connection's own executor.
struct Displacement {
  tcp::socket* socket = nullptr;  // while the connection waits for its first header or idles
  bool displaced = false;

  // Ends the watched socket's reading. Not a cancel of the pending read: the header read is made
  // of several reads, and a cancel that runs between two of them (after part of a header came)
  // would cancel nothing and leave the next read waiting out the header time; nor a close, which
  // would leave no way to answer. Once the receive side is shut, a read returns what has arrived
  // and then the end of the stream, at once, however many reads follow.
  void stop_reading() {
    beast::error_code ec;
    if (socket) socket->shutdown(tcp::socket::shutdown_receive, ec);
  }

  // The gate's eviction of the connection: handed to its executor.
  static ConnectionGate::Evict evict_on(asio::any_io_executor executor, std::shared_ptr<Displacement> self) {
    return [executor = std::move(executor), self = std::move(self)] {
      asio::post(executor, [self] {
        self->displaced = true;
        self->stop_reading();
      });
    };
  }
};

// Points the displacement at the connection's socket while its first header or its next request
// is awaited; a connection displaced before the wait began stops reading at once.
class DisplacementWatch {
 public:
  DisplacementWatch(Displacement& displacement, tcp::socket& socket) : displacement_(displacement) {
    displacement_.socket = &socket;
    if (displacement_.displaced) displacement_.stop_reading();
  }
  ~DisplacementWatch() { displacement_.socket = nullptr; }
  DisplacementWatch(const DisplacementWatch&) = delete;
  DisplacementWatch& operator=(const DisplacementWatch&) = delete;

 private:
  Displacement& displacement_;
};

// How the wait for a kept-alive connection's next request ended.
enum class NextRequest {
  came,       // its bytes are in the buffer
  ended,      // the client closed, stayed silent past the idle time, or the connection was displaced
  displaced,  // displaced as its bytes came: it is refused, not served
};

// Waits for the first byte of a kept-alive connection's next request, at most the idle time.
// Meanwhile the connection idles in the gate: a new connection at a cap may take its place, and
// then its socket stops reading.
asio::awaitable<NextRequest> await_next_request(Connection& connection, IdleWatch& idle,
                                                ConnectionGate::Ticket& place, Displacement& displacement,
                                                const ConnectionLimits& limits) {
  if (connection.buffer.size() > 0) co_return NextRequest::came;  // a pipelined request is already here
  const DisplacementWatch watch(displacement, connection.stream.socket());
  place.idle();
  idle.begin(std::chrono::steady_clock::now() + limits.idle_timeout);
  auto [ec, n] =
      co_await connection.stream.socket().async_read_some(connection.buffer.prepare(kIdleReadBytes), kTuple);
  idle.end();
  connection.buffer.commit(n);
  // A displacement decided before the bytes came stands, whatever the read reported.
  if (!place.busy()) co_return n > 0 ? NextRequest::displaced : NextRequest::ended;
  co_return ec ? NextRequest::ended : NextRequest::came;
}

asio::awaitable<void> serve_connection(tcp::socket socket, Endpoints ends, ConnectionGate::Ticket ticket,
                                       std::shared_ptr<Displacement> displacement,
                                       std::shared_ptr<const Handler> handler,
                                       std::shared_ptr<const ServerOptions> options) {
  ConnectionGate::Ticket held = std::move(ticket);  // the connection's place, until it ends
  const ConnectionLimits& limits = options->limits;
  const EndpointTexts texts(ends);
  beast::error_code ec;
  Connection connection{beast::tcp_stream(std::move(socket)), {}};
  IdleWatch idle(connection.stream.socket());

  for (bool first = true;; first = false) {
    // A fresh connection has the header time from its accept; a kept-alive one may first idle.
    if (!first) {
      const NextRequest next = co_await await_next_request(connection, idle, held, *displacement, limits);
      if (next == NextRequest::displaced) co_await refuse_over_capacity(connection);
      if (next != NextRequest::came) co_return;
    }
    bhttp::request_parser<bhttp::empty_body> head;
    head.header_limit(kHeaderLimit);
    head.body_limit(boost::none);  // the limit depends on the route, known only after the header
    beast::error_code head_ec = parse_buffered_head(connection.buffer, head);
    if (!head_ec && !head.is_header_done()) {
      // The header time bounds only the reading of a head: one already read whole is not timed
      // (setting the stream's deadlines reads the clock for each of its two timers).
      connection.stream.expires_after(limits.header_timeout);
      std::optional<DisplacementWatch> watch;
      if (first) watch.emplace(*displacement, connection.stream.socket());
      auto [read_ec, head_bytes] =
          co_await bhttp::async_read_header(connection.stream, connection.buffer, head, kTuple);
      head_ec = read_ec;
    }
    // Displaced while it waited for its header (its reading stopped, whatever that left of the
    // header), or the peer holds its cap of connections that have sent a request (or this one was
    // displaced as its header arrived): refused, with the time to come back.
    if (first && (displacement->displaced || (!head_ec && !held.promote()))) {
      co_await refuse_over_capacity(connection);
      co_return;
    }
    if (head_ec) {
      if (is_quiet_close(head_ec)) co_return;
      const bool too_large = head_ec == bhttp::error::header_limit;
      co_await refuse_and_close(connection,
                                Response::text(too_large ? 431 : 400,
                                               too_large ? "Request Header Fields Too Large" : "Bad Request"),
                                11, false);
      co_return;
    }

    if (const auto reason = ambiguous_head_reason(head.get())) {
      co_await refuse_and_close(connection, Response::text(400, "Bad Request: " + std::string(*reason)),
                                head.get().version(), true);
      co_return;
    }

    const std::string method(head.get().method_string());
    const std::string target(head.get().target());
    const std::string path = target.substr(0, target.find('?'));
    const unsigned version = head.get().version();
    // A request whose head ends it has no body to limit: its route is not looked up for one.
    const uint64_t limit =
        head.is_done() || !options->body_limit ? kDefaultBodyLimit : options->body_limit(method, path);

    bhttp::request_parser<bhttp::string_body> parser(std::move(head));
    parser.body_limit(limit);
    const auto declared = parser.content_length();
    if (declared && *declared > limit) {
      co_await refuse_and_close(
          connection, Response::text(413, std::string(kBodyBufferFailure) + ": length limit exceeded"),
          version, true);
      co_return;
    }
    if (!parser.is_done() && expects_continue(parser)) {
      connection.stream.expires_after(limits.body_progress_timeout);
      bhttp::response<bhttp::empty_body> go_on(bhttp::status::continue_, version);
      const std::string go_on_bytes = wire_bytes(go_on);
      const bool sent = co_await write_all(connection.stream, go_on_bytes);
      if (!sent) co_return;
    }
    // The body may take as long as it likes as long as bytes keep coming: each read has the
    // progress time.
    while (!parser.is_done()) {
      connection.stream.expires_after(limits.body_progress_timeout);
      auto [body_ec, body_bytes] =
          co_await bhttp::async_read_some(connection.stream, connection.buffer, parser, kTuple);
      if (body_ec == beast::error::timeout) co_return;  // the stream closed the socket
      if (body_ec == bhttp::error::body_limit) {
        co_await refuse_and_close(
            connection, Response::text(413, std::string(kBodyBufferFailure) + ": length limit exceeded"),
            version, true);
        co_return;
      }
      if (body_ec) {
        co_await refuse_and_close(
            connection, Response::text(400, std::string(kBodyBufferFailure) + ": " + body_ec.message()),
            version, false);
        co_return;
      }
    }

    // The handler, the answer and any stream or socket session that takes the connection over run
    // untimed by the request deadlines.
    connection.stream.expires_never();
    const bool keep_alive = parser.get().keep_alive();
    Request request = to_request(parser.release(), texts);
    Response response;
    {
      // The handler is awaited in the connection's own frame: a coroutine around it to catch what
      // it throws would be one more frame allocated on every request.
      const HangupWatch hangup(connection.stream.socket(), request.context.cancel);
      std::exception_ptr error;
      try {
        response = co_await (*handler)(request);
      } catch (...) {
        error = std::current_exception();
      }
      if (error) response = failed_handler_answer(request, error, *options);
    }
    if (response.websocket && response.status == 101) {
      WebSocketUpgrade upgrade = std::move(*response.websocket);
      co_await run_websocket_session(connection, request, std::move(upgrade));
      co_return;
    }
    if (options->takeover && co_await options->takeover(connection, request, response)) co_return;

    const WriteContext context{
        .head_request = request.method == "HEAD", .version = version, .keep_alive = keep_alive};
    if (!co_await write_response(connection.stream, response, context)) {
      connection.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}


// A TLS connection on the plain port: the handshake is done here and the decrypted bytes are
// relayed, over a socket pair, to the same request loop a plain connection gets (with the client's
// real addresses, its gate ticket and its displacement), so every layer and route serves both
// alike. Either side's end ends the other: the client's close reaches the loop as an end of stream
// (its hang-up watch sees it), and the loop's close ends the TLS connection.
using TlsStream = asio::ssl::stream<tcp::socket>;

asio::awaitable<void> relay_client_to_loop(std::shared_ptr<TlsStream> tls,
                                           std::shared_ptr<asio::local::stream_protocol::socket> inner) {
  std::vector<char> scratch(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await tls->async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    auto [write_ec, written] = co_await asio::async_write(*inner, asio::buffer(scratch.data(), n), kTuple);
    if (write_ec) break;
  }
  beast::error_code ec;
  inner->shutdown(asio::socket_base::shutdown_send, ec);
}

asio::awaitable<void> relay_loop_to_client(std::shared_ptr<TlsStream> tls,
                                           std::shared_ptr<asio::local::stream_protocol::socket> inner) {
  std::vector<char> scratch(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await inner->async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    auto [write_ec, written] = co_await asio::async_write(*tls, asio::buffer(scratch.data(), n), kTuple);
    if (write_ec) break;
  }
  beast::error_code ec;
  tls->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
  tls->lowest_layer().close(ec);
  inner->close(ec);
}

// Serves an accepted connection as TLS when its first byte opens a TLS handshake and as plain HTTP
// otherwise. The first byte and the handshake get the header time; a connection that sends
// nothing in it, or whose handshake fails, is closed without an answer. One displaced before its
// first byte is answered 503 in plain HTTP (its reading stopped, so what it sent, if anything, is
// all it will have sent); one displaced with a TLS hello or during its handshake can no longer
// finish the handshake, and is closed.
asio::awaitable<void> serve_tls_or_plain(tcp::socket socket, Endpoints ends, ConnectionGate::Ticket ticket,
                                         std::shared_ptr<Displacement> displacement,
                                         std::shared_ptr<const Handler> handler,
                                         std::shared_ptr<const ServerOptions> options) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = socket.get_executor();
  asio::steady_timer deadline(executor);
  deadline.expires_after(options->limits.header_timeout);
  {
    // Until its first byte the connection may be displaced like one awaiting its header: its
    // socket stops reading then, which ends the wait.
    const DisplacementWatch watch(*displacement, socket);
    const auto first =
        co_await (socket.async_wait(tcp::socket::wait_read, kTuple) || deadline.async_wait(kTuple));
    if (first.index() != 0 || std::get<0>(first) != std::tuple<beast::error_code>{}) co_return;
  }
  unsigned char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) {
    if (displacement->displaced) co_await refuse_over_capacity(std::move(socket));
    co_return;
  }
  if (byte != kTlsHandshakeByte) {
    co_await serve_connection(std::move(socket), ends, std::move(ticket), std::move(displacement),
                              std::move(handler), std::move(options));
    co_return;
  }
  if (displacement->displaced) co_return;

  auto tls = std::make_shared<TlsStream>(std::move(socket), *options->tls);
  deadline.expires_after(options->limits.header_timeout);
  {
    const DisplacementWatch watch(*displacement, tls->next_layer());
    const auto shaken =
        co_await (tls->async_handshake(asio::ssl::stream_base::server, kTuple) || deadline.async_wait(kTuple));
    if (displacement->displaced || shaken.index() != 0 ||
        std::get<0>(shaken) != std::tuple<beast::error_code>{})
      co_return;
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) co_return;
  auto inner = std::make_shared<asio::local::stream_protocol::socket>(executor);
  tcp::socket loop_end(executor);
  beast::error_code ec;
  inner->assign(asio::local::stream_protocol(), pair[0], ec);
  if (ec) {
    ::close(pair[0]);
    ::close(pair[1]);
    co_return;
  }
  // The request loop reads and writes its end as it would a TCP socket; it never asks the socket
  // for its addresses (they come with `ends`) or sets TCP options on it.
  loop_end.assign(tcp::v4(), pair[1], ec);
  if (ec) {
    ::close(pair[1]);
    co_return;
  }
  asio::co_spawn(executor, relay_client_to_loop(tls, inner), asio::detached);
  asio::co_spawn(executor, relay_loop_to_client(tls, inner), asio::detached);
  ends.tls = true;
  co_await serve_connection(std::move(loop_end), ends, std::move(ticket), std::move(displacement),
                            std::move(handler), std::move(options));
}

}  // namespace

Result<tcp::acceptor> take_over_listener(asio::io_context& io, ListenSocket&& socket,
                                         std::string_view failure_text) {
  ListenSocket owned = std::move(socket);
  if (!owned.valid()) return fail(fmt::format("{}: not an open socket", failure_text));
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.assign(tcp::v4(), owned.fd(), ec);
  if (ec) return fail(fmt::format("{}: {}", failure_text, ec.message()));
  owned.release();  // the acceptor owns the descriptor now
  return acceptor;
}

asio::awaitable<void> serve_listener(tcp::acceptor acceptor, std::shared_ptr<const Handler> handler,
                                     ServerOptions options) {
  if (!options.gate) options.gate = std::make_shared<ConnectionGate>(options.limits);
  const auto shared_options = std::make_shared<const ServerOptions>(std::move(options));
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    // Each connection runs on a context of one thread, or else on a strand of its own: its steps
    // never run at the same time, while different connections run on all worker threads.
    tcp::socket socket(shared_options->connection_executor
                           ? shared_options->connection_executor()
                           : asio::any_io_executor(asio::make_strand(executor)));
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      pause.expires_after(shared_options->accept_retry_pause);
      auto [wait_ec] = co_await pause.async_wait(kTuple);
      if (wait_ec == asio::error::operation_aborted) co_return;
      continue;
    }
    const auto connection_executor = socket.get_executor();
    // Answers go out as soon as they are written: with Nagle's algorithm a response sent in two
    // writes waits for the client's delayed acknowledgement (tens of milliseconds) between them.
    beast::error_code option_ec;
    socket.set_option(tcp::no_delay(true), option_ec);
    beast::error_code address_ec;
    Endpoints ends{socket.remote_endpoint(address_ec), {}};
    if (!address_ec) ends.local = socket.local_endpoint(address_ec);
    if (address_ec) continue;  // the peer is already gone: there is no request to serve
    auto displacement = std::make_shared<Displacement>();
    auto ticket = shared_options->gate->admit(ends.remote.address().to_string(),
                                              Displacement::evict_on(connection_executor, displacement));
    const auto report_failure = [reporter = shared_options->panic_reporter](std::exception_ptr error) {
      if (!error) return;
      const std::string message = "connection task failed: " + describe_exception(error);
      if (reporter)
        reporter(current_thread_name(), message);
      else
        default_panic_report(current_thread_name(), message);
    };
    if (!ticket) {
      asio::co_spawn(connection_executor, refuse_over_capacity(std::move(socket)), report_failure);
      continue;
    }
    if (shared_options->tls) {
      asio::co_spawn(connection_executor,
                     serve_tls_or_plain(std::move(socket), ends, std::move(*ticket), std::move(displacement),
                                        handler, shared_options),
                     report_failure);
      continue;
    }
    asio::co_spawn(connection_executor,
                   serve_connection(std::move(socket), ends, std::move(*ticket), std::move(displacement),
                                    handler, shared_options),
                   report_failure);
  }
}

}  // namespace sivo::http
