// Writing a framework-free Response to an HTTP/1.1 stream: bytes in one piece, a file range in
// chunks, headers only for HEAD. Private to src/http.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/message.h"

namespace sivo::http {

// Size of the pieces a file body is read and sent in.
inline constexpr size_t kFileChunkBytes = 64 * 1024;

struct WriteContext {
  bool head_request = false;  // write the headers GET would get, no body
  unsigned version = 11;      // 10 or 11, as the request had it
  bool keep_alive = true;     // what the request asked for
};

// Sends the response (consuming its body). Returns whether the connection can carry another
// request: false when writing failed, a file could not be sent whole, or either side asked to
// close. Content-Length, Transfer-Encoding and Connection are set here, never taken from
// the response's headers.
boost::asio::awaitable<bool> write_response(boost::beast::tcp_stream& stream, Response& response,
                                            const WriteContext& context);

}  // namespace sivo::http
