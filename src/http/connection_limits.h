// How long a client may take and how many connections it may hold open: the deadline of a
// request's header, the longest pause inside its body, the idle time of a kept-alive connection
// between requests, and the caps on open connections per peer address and overall. Streaming
// answers (server-sent events, WebSocket sessions) are not timed by these once they start; they
// keep their own keep-alive rules. At a cap, a kept-alive connection that idles between requests
// yields its place to a new connection: idle connections cost a client only a reconnect, while a
// refused one locks that client out until the idle ones time out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/env.h"

namespace sivo::http {

struct ConnectionLimits {
  // From accepting a connection (or from the first byte of a later request on it) until its header
  // is read whole.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // The longest a request body may go without a byte arriving.
  std::chrono::milliseconds body_progress_timeout{std::chrono::seconds(30)};
  // The longest a kept-alive connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Open connections from one peer address that have sent a whole request, and open connections
  // on all listeners together. The web UI and local tools all come from 127.0.0.1, so the per-peer
  // cap leaves room for a browser's sockets plus dozens of chat sockets at once. A connection that
  // finds a cap full takes the place of an idle kept-alive connection, the one whose last request
  // began earliest (the peer's own for the per-peer cap, any peer's for the overall one); only when none
  // idles is it refused.
  size_t max_per_peer = 128;
  size_t max_total = 1024;
  // Connections from one peer address that have not yet sent a whole request header. They have a
  // budget of their own, so connections that only open (or send half a header) never take the
  // places of those that speak; when it is full, the peer's oldest such connection is refused (the
  // server answers it 503 and closes it) for the new one once it has waited `waiting_grace`.
  // Younger ones are a burst just arriving (a client opening many connections at once, each about
  // to send its request): they may hold as many places again before the oldest of them is refused
  // all the same, so a burst of twice the budget is served whole while connections that stay
  // silent still hold at most the budget.
  size_t max_waiting_per_peer = 32;
  std::chrono::milliseconds waiting_grace{std::chrono::seconds(1)};
};

// The limits with each value from its SIVO_HTTP_... variable (whole numbers, clamped to their
// range; unset or unparsable keeps the default): SIVO_HTTP_HEADER_TIMEOUT_SECS (1-300),
// SIVO_HTTP_BODY_TIMEOUT_SECS (1-3600), SIVO_HTTP_IDLE_TIMEOUT_SECS (1-3600),
// SIVO_HTTP_MAX_CONNECTIONS_PER_PEER (1-65536), SIVO_HTTP_MAX_CONNECTIONS (1-65536),
// SIVO_HTTP_MAX_WAITING_CONNECTIONS_PER_PEER (1-65536) and SIVO_HTTP_WAITING_GRACE_MS (0-10000).
ConnectionLimits connection_limits_from_env(const Env& env);

// Counts open connections per peer address and overall. A connection is admitted as waiting (it
// has not sent a whole request header yet) and moves into its peer's budget when its first header
// has arrived. Between requests a placed connection marks itself idle, and an idle connection is
// the one that makes room at a cap. Thread-safe; a ticket may outlive the gate that issued it.
class ConnectionGate {
  struct State;
  struct Waiting;
  struct Placed;

 public:
  // Ends a connection that a newer one displaced: a waiting one of the same peer, or an idle one
  // at a cap. Called once at most, on the thread that admits or places the newer connection, never
  // under the gate's lock.
  using Evict = std::function<void()>;

  // Holds one admitted connection's place until destroyed.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept;
    ~Ticket();

    // The connection's first request header has arrived: it leaves the waiting connections and
    // takes a place among its peer's connections, the place of the peer's idle connection least
    // recently used when the peer holds its cap. False when the peer holds its cap and none of them idles, or
    // when the connection was displaced meanwhile; it stays waiting then. True at once for a
    // connection that has its place.
    bool promote();

    // A placed connection waits for its next request (nothing of it has arrived): until `busy`, it
    // may be closed (its `evict` runs) for a new connection at a cap. Takes no lock.
    void idle();
    // Bytes of the next request came: the connection is no longer idle. False when it was
    // displaced while it idled; its place is gone then and it is closed without serving more.
    bool busy();

   private:
    friend class ConnectionGate;
    Ticket(std::shared_ptr<State> state, std::string peer, std::shared_ptr<Waiting> waiting)
        : state_(std::move(state)), peer_(std::move(peer)), waiting_(std::move(waiting)) {}
    void release();
    std::shared_ptr<State> state_;
    std::string peer_;
    std::shared_ptr<Waiting> waiting_;  // none once the connection has its place
    std::shared_ptr<Placed> placed_;    // the place, once it has one
  };

  // `waiting_grace` zero: every waiting connection counts towards the waiting cap at once.
  ConnectionGate(size_t max_per_peer, size_t max_total, size_t max_waiting_per_peer = 32,
                 std::chrono::milliseconds waiting_grace = {});
  explicit ConnectionGate(const ConnectionLimits& limits)
      : ConnectionGate(limits.max_per_peer, limits.max_total, limits.max_waiting_per_peer,
                       limits.waiting_grace) {}

  // A waiting ticket while the server is under its overall cap, or when a connection of any peer
  // idles and is displaced for it (the idle one least recently used); nothing else. When the peer
  // holds its cap of waiting connections and the oldest of them has waited the grace, or holds
  // twice the cap, that oldest one is displaced (its `evict` runs) for this one. `evict` closes
  // this connection when it is displaced later, waiting or idle.
  std::optional<Ticket> admit(const std::string& peer_address, Evict evict = {});
  size_t open_connections() const;
  // Placed connections that wait for their next request now: those a new one may displace.
  size_t idle_connections() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sivo::http
