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

}  // namespace

std::string wire_bytes(const bhttp::response<bhttp::empty_body>& message, bool header_only) {
  return serialize(message, header_only);
}

std::string wire_bytes(const bhttp::response<bhttp::string_body>& message) {
  return serialize(message, false);
}

asio::awaitable<bool> write_all(beast::tcp_stream& stream, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> write_all(beast::tcp_stream& stream, std::string_view head, std::string_view body) {
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head.data(), head.size()),
                                                 asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(stream, pieces, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace sivo::http
