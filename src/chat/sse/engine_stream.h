// A streamed HTTP answer read from a coroutine: the head and each body piece are waited for on
// the blocking pool, one piece at a time, so a slow consumer slows the reading of the engine's
// stream instead of piling its pieces up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "core/http_client.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

boost::asio::awaitable<std::expected<HttpHead, HttpError>> await_stream_head(server::AppState* state,
                                                                             HttpStream& stream);
boost::asio::awaitable<HttpStream::Event> await_stream_event(server::AppState* state, HttpStream& stream);
// The rest of the body as text (for the diagnostic of a refused request); a failure ends it.
boost::asio::awaitable<std::string> await_stream_text(server::AppState* state, HttpStream& stream);

}  // namespace sivo::chat
