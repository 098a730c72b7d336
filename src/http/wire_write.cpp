// Serialising responses with Beast's serializer and sending bytes on a TCP stream.
#include "http/wire_write.h"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/serializer.hpp>
#include <cerrno>

#include "http/message.h"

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

// False when the socket is closed or cannot be switched.
bool ready_for_non_blocking_calls(beast::tcp_stream& stream) {
  auto& socket = stream.socket();
  if (!socket.is_open()) return false;
  if (socket.non_blocking()) return true;
  beast::error_code ec;
  socket.non_blocking(true, ec);
  return !ec;
}

// What one non-blocking send hands the kernel at once. A small answer nearly always fits the
// socket's send buffer, and then no asynchronous write (a round through the io context for its
// completion) is needed. Nothing is sent when the socket would block or has failed: the
// asynchronous write that follows sends the rest, or reports the failure.
template <class Buffers>
size_t send_at_once(beast::tcp_stream& stream, const Buffers& buffers) {
  if (!ready_for_non_blocking_calls(stream)) return 0;
  beast::error_code ec;
  const size_t sent = stream.socket().write_some(buffers, ec);
  return ec ? 0 : sent;
}

// What one non-blocking send of these bytes hands the kernel (`flags` added), 0 when it takes
// nothing or fails: the write that follows reports a failure.
size_t send_bytes_at_once(int socket, std::string_view bytes, int flags) {
  for (;;) {
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    return sent < 0 ? 0 : static_cast<size_t>(sent);
  }
}

// sendfile has no MSG_NOSIGNAL: to a peer that went away it would raise SIGPIPE, whose default
// ends the process. A thread that sends from sealed files blocks the signal once, for its
// lifetime, so the call fails with EPIPE as every other write to that socket does (the signal
// stays pending and blocked; children start with no signal blocked). False when it could not.
bool sigpipe_blocked_in_this_thread() {
  thread_local const bool blocked = [] {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    return pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) == 0;
  }();
  return blocked;
}

// How much of the file, from its start, one round of non-blocking sendfile calls hands the kernel.
size_t send_file_at_once(int socket, int file, size_t length) {
  off_t offset = 0;
  while (static_cast<size_t>(offset) < length) {
    const ssize_t sent = ::sendfile(socket, file, &offset, length - static_cast<size_t>(offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
  }
  return static_cast<size_t>(offset);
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

asio::awaitable<bool> write_all(beast::tcp_stream& stream, std::string_view head, const SealedBytes& body) {
  const std::string_view bytes = *body.bytes();
  if (!ready_for_non_blocking_calls(stream) || !sigpipe_blocked_in_this_thread())
    co_return co_await write_all(stream, head, bytes);
  const int socket = stream.socket().native_handle();
  const size_t head_sent = send_bytes_at_once(socket, head, MSG_MORE);
  if (head_sent < head.size()) co_return co_await write_all(stream, head.substr(head_sent), bytes);
  const size_t body_sent = send_file_at_once(socket, body.fd(), bytes.size());
  if (body_sent == bytes.size()) co_return true;
  co_return co_await write_rest(stream, bytes.substr(body_sent));
}

}  // namespace sivo::http
