// Connection: one accepted HTTP connection as the transport holds it (the stream and the bytes
// read ahead of the current request). Only src/http includes this; a transport that takes a
// connection over after a handler answered (WebSocket, server-sent events) starts from it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace sivo::http {

struct Connection {
  boost::beast::tcp_stream stream;
  // Bytes already read from the socket that belong to what follows the request header.
  boost::beast::flat_buffer buffer;
};

}  // namespace sivo::http
