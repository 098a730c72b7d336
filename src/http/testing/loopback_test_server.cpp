#include "http/testing/loopback_test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <stdexcept>
#include <utility>

#include "http/listen_socket.h"

namespace sivo::http::testing {

LoopbackTestServer::~LoopbackTestServer() {
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

void LoopbackTestServer::start(Handler handler, ServerOptions options) {
  auto socket = bind_listen_socket("127.0.0.1", 0);
  if (!socket) throw std::runtime_error(socket.error().message);
  if (auto blocking = socket->set_non_blocking(); !blocking)
    throw std::runtime_error(blocking.error().message);
  port_ = socket->port();
  auto acceptor = take_over_listener(io_, std::move(*socket), "Failed to adopt pre-bound listener");
  if (!acceptor) throw std::runtime_error(acceptor.error().message);
  boost::asio::co_spawn(
      io_,
      serve_listener(std::move(*acceptor), std::make_shared<const Handler>(std::move(handler)),
                     std::move(options)),
      boost::asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

}  // namespace sivo::http::testing
