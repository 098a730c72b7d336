// HttpClient: the one outbound HTTP client of the process. One thread drives libcurl's multi
// interface for every request; callers either block (from the blocking pool) or pull a streamed
// body chunk by chunk. The client owns TLS (system roots), proxies (never for loopback), redirects
// (off unless asked), cancellation and the watchdogs: first byte, idle between bytes and total
// time, all measured on the injected Clock so a stalled stream can be failed in tests without
// real waiting (the loop looks at the clock on every short poll).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"

namespace sivo {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Real-time limit on the connect phase (DNS, TCP, TLS).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Injected-clock limits: until the first body byte (or the end of a bodiless answer); without
  // any bytes (counted from the start, the head or the last body byte, whichever is latest); and
  // for the whole request.
  std::optional<Clock::Duration> first_byte_timeout;
  std::optional<Clock::Duration> idle_timeout;
  std::optional<Clock::Duration> total_timeout;
  bool follow_redirects = false;
  std::shared_ptr<CancelToken> cancel;  // optional; ends the request within a poll tick
  // "host:port:address" entries that bind a name to an address already checked, so the
  // connection goes exactly there and libcurl does no lookup of its own.
  std::vector<std::string> resolve;
  // Never use a proxy, whatever the environment says.
  bool no_proxy = false;
  // A Unix socket the connection goes through instead of the URL's host and port (the URL still
  // gives the path and the Host header); never proxied.
  std::string unix_socket;
  // Ask for compressed answers and hand the body on decoded.
  bool decode_content = false;
  // The most body bytes (after decoding) the answer may carry; one more fails the request.
  std::optional<size_t> max_body_bytes;
  // The size of libcurl's receive buffer, which is also the largest piece handed on at once (a
  // bulk transfer asks for more than the 16 KiB default: fewer hand-overs per byte).
  std::optional<size_t> receive_buffer_bytes;
  // "sha256//<base64>": the server must show this public key (libcurl's pinned key), and the URL
  // must be https. The certificate's chain, dates and name are not checked against the system
  // store then: the key is the identity (a peer's self-signed certificate).
  std::string pinned_key;
};

enum class HttpErrorKind {
  bad_url,             // the URL did not parse or names an unsupported scheme
  dns,                 // the host name did not resolve
  connect_refused,     // the peer refused the connection
  connect_failed,      // other connect failures (unreachable, reset during connect)
  connect_timeout,     // the connect phase passed its limit
  tls,                 // certificate or handshake failure
  send_failed,         // the request could not be written
  first_byte_timeout,  // no body byte within the first-byte limit
  idle_timeout,        // no bytes within the idle limit after earlier ones
  total_timeout,       // the whole request passed its limit
  stream_dropped,      // the connection ended before the body was complete
  cancelled,           // the caller's cancel token fired
  http_status,         // a complete answer with a status outside 200..299 (only from fetch_ok)
  body_too_large,      // the body passed the request's byte cap
  blocked,             // the address was refused before any connection (outbound screen)
  other,
};

std::string_view http_error_kind_name(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string message;
  int status = 0;    // http_status only
  std::string body;  // http_status only

  bool is_timeout() const;
  bool is_connect() const;
  // Time-outs, connection failures and failures while sending or reading the body.
  bool is_retryable_transport() const;
};

struct HttpHead {
  int status = 0;
  HttpHeaders headers;  // in arrival order; names as the server sent them
  // The first header with this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  HttpHead head;
  std::string body;
};

// A request in flight whose body is pulled by one consumer. Destroying it ends the request.
class HttpStream {
 public:
  struct Chunk {
    std::string bytes;
  };
  struct End {};
  using Event = std::variant<Chunk, End, HttpError>;

  virtual ~HttpStream() = default;
  // Waits for the status line and headers (or the failure that came first).
  virtual std::expected<HttpHead, HttpError> wait_head() = 0;
  // The next piece of the body, the end, or the failure that ended the request. After End or an
  // error every later call returns the same.
  virtual Event next() = 0;
  // Like next(), but gives up (returning nothing) once `limit` has passed on the client's clock.
  virtual std::optional<Event> next_within(Clock::Duration limit) = 0;
  // Changes the idle limit for the rest of the request (a caller's phase can change it).
  virtual void set_idle_timeout(std::optional<Clock::Duration> limit) = 0;
  // Ends the request now; a waiting next() returns a `cancelled` error.
  virtual void cancel() = 0;
  // Steady-clock instants (of the client's clock) of the first and the last body byte.
  virtual std::optional<std::chrono::steady_clock::time_point> first_byte_at() const = 0;
  virtual std::optional<std::chrono::steady_clock::time_point> last_byte_at() const = 0;
};

// Callbacks invoked on the client's loop thread, in order: on_head once, on_chunk per piece of
// body, then exactly one on_done. They must not block.
struct HttpCallbacks {
  std::function<void(const HttpHead&)> on_head;
  std::function<void(std::string_view)> on_chunk;
  std::function<void(std::optional<HttpError>)> on_done;
  // Optional back-pressure, asked before each piece of body: false holds the transfer (libcurl
  // keeps the piece and stops reading the socket, so the sender slows to the consumer's pace)
  // until a later ask answers true. The loop asks again on each turn; whoever makes room calls
  // HttpClient::wake so that turn comes at once. A held transfer is not idle (no idle time-out).
  std::function<bool()> accepting;
};

// Limits a client gives every request that does not set its own.
struct HttpClientSettings {
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The longest wait for any bytes (the request's idle limit).
  std::optional<Clock::Duration> read_timeout;
};

class HttpClient {
 public:
  // `clock` must outlive the client. Throws when the transfer loop cannot be set up.
  explicit HttpClient(const Clock& clock = SystemClock::instance(), HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts a request; the body is pulled through the returned stream.
  std::unique_ptr<HttpStream> open(HttpRequest request);
  // Starts a request whose events go to the callbacks on the loop thread.
  void start(HttpRequest request, HttpCallbacks callbacks);
  // Blocking: the whole answer, whatever its status.
  std::expected<HttpResponse, HttpError> fetch(HttpRequest request);
  // Blocking: the whole answer when its status is 200..299, else an http_status error.
  std::expected<HttpResponse, HttpError> fetch_ok(HttpRequest request);

  const Clock& clock() const { return clock_; }
  const HttpClientSettings& settings() const { return settings_; }
  // Requests currently in flight (for tests and status).
  size_t active_requests() const;
  // Makes the loop look at its transfers now (a held transfer may go on).
  void wake();

  // Ties a bearer token to the key of the one server that may receive it: from then on every
  // request whose Authorization header carries `token` as its bearer gets `pin` as its pinned key
  // (so it fails, sending nothing, to a plain http URL or to a server showing another key). An
  // empty pin unties it.
  void pin_bearer(const std::string& token, const std::string& pin);
  // The pin tied to `token`; empty when none is.
  std::string bearer_pin(std::string_view token) const;

  // The interval at which the loop checks clocks and cancel tokens while requests are active.
  static constexpr std::chrono::milliseconds kTick{5};

 private:
  class Loop;
  // The request with the client's limits where it sets none.
  HttpRequest with_settings(HttpRequest request) const;

  const Clock& clock_;
  const HttpClientSettings settings_;
  std::unique_ptr<Loop> loop_;
  struct BearerPins;
  std::unique_ptr<BearerPins> bearer_pins_;
};

// True for 127.0.0.1 and the rest of 127/8, localhost and [::1]: such requests bypass proxies.
bool is_loopback_url(std::string_view url);

}  // namespace sivo
