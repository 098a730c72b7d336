// A real HTTP server for tests: one handler served on 127.0.0.1, port 0, by two threads of its
// own until it is destroyed. Tests in any folder use it to talk to a handler over real sockets.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/message.h"

namespace sivo::http::testing {

class LoopbackTestServer {
 public:
  LoopbackTestServer() = default;
  LoopbackTestServer(const LoopbackTestServer&) = delete;
  LoopbackTestServer& operator=(const LoopbackTestServer&) = delete;
  // Stops the io_context and joins its threads; handlers still pending are dropped.
  ~LoopbackTestServer();

  // Binds a port, serves `handler` there with `options` and starts the two threads. Throws
  // std::runtime_error with the reason when the port cannot be bound or taken over. Call once.
  void start(Handler handler, ServerOptions options = {});

  uint16_t port() const { return port_; }
  // The io_context the server runs on, for tasks a handler spawns beside its answer.
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_{2};
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

}  // namespace sivo::http::testing
