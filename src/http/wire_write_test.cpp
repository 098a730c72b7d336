#include "http/wire_write.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/message.h"

namespace sivo::http {
namespace {

namespace bhttp = boost::beast::http;

bhttp::response<bhttp::empty_body> empty_response(unsigned version, bool chunked, bool keep_alive) {
  bhttp::response<bhttp::empty_body> out(bhttp::status::ok, version);
  out.set("X-Kind", "stream");
  if (chunked) out.chunked(true);
  out.keep_alive(keep_alive);
  return out;
}

TEST(WireBytes, HeadersAloneOrWithTheBodyAsBeastFramesThem) {
  struct Case {
    const char* name;
    bhttp::response<bhttp::empty_body> message;
    bool header_only;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"chunked header stops before the last chunk", empty_response(11, true, true), true,
       "HTTP/1.1 200 OK\r\nX-Kind: stream\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"whole chunked message ends with the last chunk", empty_response(11, true, true), false,
       "HTTP/1.1 200 OK\r\nX-Kind: stream\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"HTTP/1.0 closing", empty_response(10, false, false), false,
       "HTTP/1.0 200 OK\r\nX-Kind: stream\r\n\r\n"},
      {"HTTP/1.1 closing", empty_response(11, false, false), false,
       "HTTP/1.1 200 OK\r\nX-Kind: stream\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_bytes(c.message, c.header_only), c.expected) << c.name;
}

TEST(WireBytes, AStringBodyFollowsItsHeaderWhole) {
  bhttp::response<bhttp::string_body> out(bhttp::status::not_found, 11);
  out.body() = std::string(70000, 'b');  // larger than one serializer buffer
  out.prepare_payload();
  const std::string bytes = wire_bytes(out);
  const std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: 70000\r\n\r\n";
  EXPECT_EQ(bytes, head + out.body());
}

// Bytes of a recognisable pattern: a piece sent twice or skipped would show.
std::string pattern(size_t size, char salt) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(salt)) % 26);
  return out;
}

// Over a real loopback connection whose send buffer is made small: what the socket takes at once
// goes out directly and the rest asynchronously, in order, whichever piece the first send ends
// in; a second write on the same stream follows the first.
TEST(WriteAll, EveryByteArrivesInOrderWhereverTheFirstSendStops) {
  struct Case {
    const char* name;
    size_t head;
    size_t body;
  };
  const Case cases[] = {
      {"small answer", 300, 1600},  {"nothing at all", 0, 0},     {"head only", 700, 0},
      {"large body", 200, 1 << 19}, {"large head", 1 << 19, 200}, {"both large", 1 << 18, 1 << 19},
  };
  for (const auto& c : cases) {
    for (const bool sealed : {false, true}) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
      boost::asio::ip::tcp::socket client(io);
      client.connect(acceptor.local_endpoint());
      boost::beast::tcp_stream server(acceptor.accept());
      server.socket().set_option(boost::asio::socket_base::send_buffer_size(4096));

      const std::string head = pattern(c.head, 'h');
      const std::string body = pattern(c.body, 'b');
      const std::string tail = pattern(5000, 't');
      // Sent from a sealed in-memory file of the same bytes: the kernel takes what it can at once
      // from the file, the rest goes from memory.
      const auto sealed_body = SealedBytes::make(std::make_shared<const std::string>(body));
      ASSERT_NE(sealed_body, nullptr);
      bool first_ok = false;
      bool second_ok = false;
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            first_ok = sealed ? co_await write_all(server, head, *sealed_body)
                              : co_await write_all(server, head, body);
            second_ok = co_await write_all(server, tail);
            server.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
          },
          boost::asio::detached);
      std::thread runner([&io] { io.run(); });
      std::string received;
      std::array<char, 65536> chunk{};
      for (;;) {
        boost::system::error_code ec;
        const size_t n = client.read_some(boost::asio::buffer(chunk), ec);
        received.append(chunk.data(), n);
        if (ec) break;
      }
      runner.join();
      EXPECT_TRUE(first_ok) << c.name << " sealed " << sealed;
      EXPECT_TRUE(second_ok) << c.name << " sealed " << sealed;
      EXPECT_EQ(received.size(), head.size() + body.size() + tail.size()) << c.name << " sealed " << sealed;
      EXPECT_TRUE(received == head + body + tail) << c.name << " sealed " << sealed;
    }
  }
}

// A stream whose peer is gone reports the failure instead of claiming the bytes were sent.
TEST(WriteAll, AClosedStreamFails) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  boost::beast::tcp_stream server(acceptor.accept());
  server.socket().close();
  bool ok = true;
  bool sealed_ok = true;
  const auto sealed = SealedBytes::make(std::make_shared<const std::string>(std::string(8192, 'b')));
  ASSERT_NE(sealed, nullptr);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        ok = co_await write_all(server, "head", "body");
        sealed_ok = co_await write_all(server, "head", *sealed);
      },
      boost::asio::detached);
  io.run();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(sealed_ok);
}

// A peer that resets the connection while a sealed body goes out makes the write fail; the
// process goes on (sendfile raises no signal that would end it).
TEST(WriteAll, ASealedBodyToAPeerThatResetsFailsWithoutASignal) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  boost::beast::tcp_stream server(acceptor.accept());
  client.set_option(boost::asio::socket_base::linger(true, 0));  // closing sends a reset
  client.close();
  const auto sealed = SealedBytes::make(std::make_shared<const std::string>(pattern(1 << 20, 's')));
  ASSERT_NE(sealed, nullptr);
  std::vector<bool> results;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) results.push_back(co_await write_all(server, "", *sealed));
      },
      boost::asio::detached);
  io.run();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results.back());
}

}  // namespace
}  // namespace sivo::http
