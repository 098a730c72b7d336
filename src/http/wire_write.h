// Responses as bytes on a TCP stream: Beast's serializer produces the bytes synchronously and one
// plain write sends them. The transport's files send through here instead of instantiating
// Beast's asynchronous write operations per body type, each of which costs seconds of compile
// time. Private to src/http.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace sivo::http {

class SealedBytes;  // message.h

// The bytes Beast writes for the message; with header_only, the header alone (a body that follows
// in pieces, a chunked stream).
std::string wire_bytes(const boost::beast::http::response<boost::beast::http::empty_body>& message,
                       bool header_only = false);
std::string wire_bytes(const boost::beast::http::response<boost::beast::http::string_body>& message);

// Sends all of the bytes; false when the stream failed (the peer went away, the stream's
// timeout closed it). What the socket takes at once goes in one non-blocking send (the socket is
// switched to non-blocking for its synchronous calls); only a rest waits asynchronously.
boost::asio::awaitable<bool> write_all(boost::beast::tcp_stream& stream, std::string_view bytes);

// Sends a header and a body in one gathered write: one system call for both, so the body never
// waits behind the header for the peer's delayed acknowledgement.
boost::asio::awaitable<bool> write_all(boost::beast::tcp_stream& stream, std::string_view head,
                                       std::string_view body);

// Sends a header and then the body from its sealed file, the kernel taking the file's pages
// without a copy (the header is held back to leave with the body's first bytes). What the socket
// does not take at once is sent from the bytes in memory, as the copying write would.
boost::asio::awaitable<bool> write_all(boost::beast::tcp_stream& stream, std::string_view head,
                                       const SealedBytes& body);

}  // namespace sivo::http
