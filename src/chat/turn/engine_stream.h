// A streamed HTTP answer read from a coroutine. A pulled stream (a provider's answer) is waited for
// on the blocking pool, one piece at a time; a stream read through the client's callbacks (a local
// engine's answer) is awaited directly, and every chat transport reads a local engine's answer
// through the one loop below, with its own steps at each wake.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/http_client.h"
#include "http/async_http_stream.h"
#include "lanes/engine_client.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The next piece of a pulled stream, waited for on the state's blocking pool.
boost::asio::awaitable<HttpStream::Event> await_stream_event(server::AppState* state, HttpStream& stream);

// Over a stream read through the client's callbacks: the head (a stream that ends or fails first
// gives the failure), and the rest of the body as text (for the diagnostic of a refused request).
boost::asio::awaitable<std::expected<HttpHead, HttpError>> engine_head(http::AsyncHttpStream& stream);
boost::asio::awaitable<std::string> engine_text(http::AsyncHttpStream& stream);

// A transport's steps while a local engine's answer streams in (the socket: keepalives, the
// client's stop, the reasoning budget and the loop cut; the server-sent events: the quick read's
// and the web step's take-back).
class EngineStreamSteps {
 public:
  virtual ~EngineStreamSteps() = default;
  // The next event of the stream; none when the client stopped the reply.
  virtual boost::asio::awaitable<std::optional<http::AsyncHttpStream::Event>> next_event(
      http::AsyncHttpStream& stream) = 0;
  // One record of the engine's stream, in the order they came.
  virtual void take_record(lanes::EngineStreamRecord&& record) = 0;
  // The stream ended, broken off with `error` when it is set; the last unterminated line's record
  // comes after this.
  virtual void stream_ends(const HttpError* error) = 0;
  // After the records of one chunk (or of the stream's end, `ended`): what they gave goes out.
  // False stops the reading here.
  virtual boost::asio::awaitable<bool> after_records(bool ended) = 0;
};

// Why the reading of a local engine's answer stopped.
enum class EngineStreamEnd {
  client_stopped,  // the steps' wait gave no event
  stream_ended,    // the stream ended or broke off
  steps_stopped,   // the steps stopped reading after a chunk
};

// Reads `stream` (its head already taken or skipped) in `framing`, one chunk at a time, through
// the transport's steps.
boost::asio::awaitable<EngineStreamEnd> read_engine_stream(http::AsyncHttpStream& stream,
                                                           lanes::EngineFraming framing,
                                                           EngineStreamSteps& steps);

}  // namespace sivo::chat
