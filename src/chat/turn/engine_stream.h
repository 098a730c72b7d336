// A streamed HTTP answer read from a coroutine. A pulled stream (a provider's answer) is waited for
// on the blocking pool, one piece at a time; a stream read through the client's callbacks (a local
// engine's answer) is awaited directly.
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

}  // namespace sivo::chat
