// The HTTP/1.1 transport: takes over pre-bound listening sockets and serves them, one task per
// connection, converting between the wire and the framework-free Request/Response.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "http/connection_limits.h"
#include "http/listen_socket.h"
#include "http/message.h"
#include "http/panic_reporter.h"

namespace boost::asio::ssl {
class context;
}

namespace sivo::http {

// A request body read whole is refused above this size unless its route allows more.
inline constexpr uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;
// Every refusal of a request body starts with this text.
inline constexpr std::string_view kBodyBufferFailure = "Failed to buffer the request body";

// Largest body accepted for method and path (path without the query).
using BodyLimit = std::function<uint64_t(std::string_view method, std::string_view path)>;

struct Connection;  // connection.h, private to src/http

// Seam for transports that take the connection over instead of writing the handler's response
// (WebSocket upgrades, server-sent-event streams). Called after the handler answered; returning
// true means the hook owns the connection from then on and the transport lets go of it.
using TakeoverHook = std::function<boost::asio::awaitable<bool>(Connection&, Request&, Response&)>;

struct ServerOptions {
  BodyLimit body_limit;  // empty: kDefaultBodyLimit for every request
  // Pause after a failed accept (out of descriptors, for example) before accepting again.
  std::chrono::milliseconds accept_retry_pause{1000};
  // Also told about handler exceptions, besides the log line; empty: only the log line.
  PanicReporter panic_reporter;
  TakeoverHook takeover;  // empty: responses are always written
  // Deadlines of a request's header and body and of an idle kept-alive connection; the caps of
  // `gate` when no gate is given.
  ConnectionLimits limits;
  // Counts this listener's open connections; listeners that share one share its caps. Empty: the
  // listener gets a gate of its own with the caps of `limits`.
  std::shared_ptr<ConnectionGate> gate;
  // Where each accepted connection is served (Runtime::next_connection_executor); empty: a strand
  // of its own on the listener's executor.
  std::function<boost::asio::any_io_executor()> connection_executor;
  // When set, a connection whose first byte opens a TLS handshake is served over TLS with this
  // context (the same handler and limits); every other connection stays plain HTTP.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// Registers a socket bound before the runtime existed with the io_context. The error text is
// `failure_text`, ": " and the system's error.
Result<boost::asio::ip::tcp::acceptor> take_over_listener(boost::asio::io_context& io, ListenSocket&& socket,
                                                          std::string_view failure_text);

// Accepts connections until the acceptor is closed or the task is cancelled, serving each with
// its own task: HTTP/1.1 with keep-alive, the peer and local addresses attached to every request,
// body limits applied, a throwing handler turned into a 500 answer. A connection over the gate's
// caps takes the place of the least recently used idle kept-alive connection, which is closed, or
// is answered 503 (with Retry-After) and closed when none idles; a waiting connection displaced by
// a newer one of its peer is answered so too, and so is an idle one whose next request came as it
// was displaced. One that misses a deadline of `limits` is closed without an answer. A request
// head with a repeated Host or a Transfer-Encoding other than one "chunked" is refused with 400.
boost::asio::awaitable<void> serve_listener(boost::asio::ip::tcp::acceptor acceptor,
                                            std::shared_ptr<const Handler> handler,
                                            ServerOptions options = {});

}  // namespace sivo::http
