// A turn's local answer asked of its engines, as every chat transport asks it: the ports in the
// order the turn gives, each request sent once and asked again on the same port when the
// transport says so (a refusal for size with the shorter list, new material that came while the
// answer streamed); for each request the engine's turn taken first, the head read, a refusal
// settled or the answer read to its end, and the stream and the engine's turn let go before the
// transport settles what was read (a recovery takes a turn of its own).
//
// What the transports do differently sits in their steps: how the request is built, whether and
// how the engine's turn is waited for (the socket keeps the client informed and lets it stop the
// wait; the server-sent events keep the turn's place in the chat lane's line and judge staleness
// again), how the head is awaited, and how the answer is read and settled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/http_client.h"
#include "core/time.h"
#include "http/async_http_stream.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_readiness.h"

namespace sivo::chat {

// What one request to an engine came to.
enum class EngineAttempt {
  answered,  // the answer was read and kept: no other port is asked
  failed,    // nothing usable came back (the failure is noted): the next port is asked
  again,     // the same port is asked once more
  stopped,   // the turn ended while it was asked: nothing else is asked
};

// The engine's turn an attempt holds while its request runs, or the end of the attempt when it is
// not to be sent.
struct EngineTaken {
  std::optional<EngineAttempt> end;
  std::optional<lanes::EngineTurn> turn;
};

// The head of the engine's answer, or the end of the attempt (its failure noted by the steps).
struct EngineHeadRead {
  std::optional<HttpHead> head;
  EngineAttempt end = EngineAttempt::failed;
};

// One transport's steps of an attempt on `port`.
class EngineAttemptSteps {
 public:
  virtual ~EngineAttemptSteps() = default;
  // Asked before each port: true when the turn has stopped and no port is asked any more.
  virtual bool stopped() const { return false; }
  // The request of this attempt (built anew each time, from the turn's list as it stands now);
  // none ends the attempt as failed.
  virtual boost::asio::awaitable<std::optional<HttpRequest>> request_for(uint16_t port) = 0;
  // The engine's turn for the request, waited for where the port takes one request per slot.
  virtual boost::asio::awaitable<EngineTaken> take_engine(uint16_t port, const HttpRequest& request) = 0;
  virtual boost::asio::awaitable<EngineHeadRead> read_head(uint16_t port, http::AsyncHttpStream& stream) = 0;
  // A head outside 2xx: the refusal read and settled; true when the same port is asked again.
  virtual boost::asio::awaitable<bool> refused(uint16_t port, int status, http::AsyncHttpStream& stream) = 0;
  // The answer read from the stream to its end (or the client's stop): `answered` goes on to
  // `settle`, `again` or `stopped` end the attempt there.
  virtual boost::asio::awaitable<EngineAttempt> read_answer(uint16_t port, http::AsyncHttpStream& stream) = 0;
  // What was read, settled once the stream and the engine's turn are let go.
  virtual boost::asio::awaitable<EngineAttempt> settle(uint16_t port) = 0;
  // The transport's turn clock, in ms since the turn began, and when the answer's first text came
  // on it (none before): how long the engine took to its first token. Without them nothing is
  // measured.
  virtual uint64_t turn_ms() const { return 0; }
  virtual std::optional<uint64_t> first_text_turn_ms() const { return std::nullopt; }
  // The transport's clock, whose time of day a lane's proof is kept at.
  virtual const Clock& clock() const { return SystemClock::instance(); }
};

// One request to `port` through the steps; without a client it fails once its request is built.
// An answer that came brings `readiness`'s record of the port up to date with its first token
// (the lanes' readiness shows a person's chats, not only the node's own probes).
boost::asio::awaitable<EngineAttempt> attempt_engine(uint16_t port, HttpClient* client, EngineAttemptSteps& steps,
                                                     lanes::LaneReadinessMap* readiness = nullptr);

// Where asking the ports left the turn: the port that answered, or none (with `stopped` when the
// turn ended while a port was asked, rather than every port failing).
struct EnginePortsAsked {
  std::optional<uint16_t> port;
  bool stopped = false;
};

// The ports in order, each asked until it answers, fails or stops the turn.
boost::asio::awaitable<EnginePortsAsked> ask_engine_ports(const std::vector<uint16_t>& ports, HttpClient* client,
                                                          EngineAttemptSteps& steps,
                                                          lanes::LaneReadinessMap* readiness = nullptr);

}  // namespace sivo::chat
