// Serialising responses with Beast's serializer and sending bytes on a TCP stream.
#include "http/wire_write.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/serializer.hpp>
#include <array>

namespace sivo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

template <class Body>
std::string serialize(const bhttp::response<Body>& message, bool header_only) {
  bhttp::response_serializer<Body> serializer(message);
  serializer.split(header_only);
  std::string out;
  beast::error_code ec;
  const auto done = [&] { return header_only ? serializer.is_header_done() : serializer.is_done(); };
  while (!ec && !done()) {
    serializer.next(ec, [&](beast::error_code& next_ec, const auto& buffers) {
      next_ec = {};
      const size_t size = asio::buffer_size(buffers);
      const size_t at = out.size();
      out.resize(at + size);
      asio::buffer_copy(asio::buffer(out.data() + at, size), buffers);
      serializer.consume(size);
    });
  }
  return out;
}

// What one non-blocking send hands the kernel at once. A small answer nearly always fits the
// socket's send buffer, and then no asynchronous write (a round through the io context for its
// completion) is needed. Nothing is sent when the socket would block or has failed: the
// asynchronous write that follows sends the rest, or reports the failure.
template <class Buffers>
size_t send_at_once(beast::tcp_stream& stream, const Buffers& buffers) {
  auto& socket = stream.socket();
  beast::error_code ec;
  if (!socket.is_open()) return 0;
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec) return 0;
  }
  const size_t sent = socket.write_some(buffers, ec);
  return ec ? 0 : sent;
}

asio::awaitable<bool> write_rest(beast::tcp_stream& stream, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

std::string wire_bytes(const bhttp::response<bhttp::empty_body>& message, bool header_only) {
  return serialize(message, header_only);
}

std::string wire_bytes(const bhttp::response<bhttp::string_body>& message) {
  return serialize(message, false);
}

asio::awaitable<bool> write_all(beast::tcp_stream& stream, std::string_view bytes) {
  const size_t sent = send_at_once(stream, asio::buffer(bytes.data(), bytes.size()));
  if (sent == bytes.size()) co_return true;
  bytes.remove_prefix(sent);
  co_return co_await write_rest(stream, bytes);
}

asio::awaitable<bool> write_all(beast::tcp_stream& stream, std::string_view head, std::string_view body) {
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head.data(), head.size()),
                                                 asio::buffer(body.data(), body.size())};
  const size_t sent = send_at_once(stream, pieces);
  if (sent == head.size() + body.size()) co_return true;
  if (sent >= head.size()) {
    body.remove_prefix(sent - head.size());
    co_return co_await write_rest(stream, body);
  }
  head.remove_prefix(sent);
  const std::array<asio::const_buffer, 2> rest{asio::buffer(head.data(), head.size()),
                                               asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace sivo::http
