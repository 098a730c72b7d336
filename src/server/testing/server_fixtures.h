// Test helpers for this folder: a temporary folder, a test application state over a real database
// file, running one awaitable to completion, and a layered router served on 127.0.0.1 port 0.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "http/http_server.h"
#include "http/loopback_client.h"
#include "server/app_state.h"
#include "server/layered_router.h"
#include "server/router.h"

namespace sivo::server::testing {

using sivo::testing::TempDir;

inline std::shared_ptr<db::Database> open_db(const std::string& path) {
  auto db = db::Database::open(path);
  if (!db) throw std::runtime_error("open failed: " + db.error().message);
  return *db;
}

// The local key of states made by make_state. A TestServer over such a state sends it with every
// request that carries no credential of its own, so the requests come from the owner's own machine
// and pass the access gate; tests of the gate itself use a state with another key.
inline constexpr std::string_view kOwnerTestKey = "owner-test-key";

// A state as the server start would build it, without touching the process-wide slots.
inline std::shared_ptr<AppState> make_state(std::shared_ptr<db::Database> db, uint16_t port = 18000) {
  AppStateInit init;
  init.device_id = "dev-1";
  init.device_name = "Test Box";
  init.database = std::move(db);
  init.main_lane_port = 18080;
  init.operator_lane_port = 18080;
  init.port = port;
  init.local_key = std::string(kOwnerTestKey);
  return std::make_shared<AppState>(std::move(init));
}

// A layered router over `router`, served on 127.0.0.1 port 0 by two threads until destroyed.
// `layer_options` are the layers' options; their port is set to the bound one.
class TestServer {
 public:
  TestServer(Router router, std::shared_ptr<AppState> state, LayerOptions layer_options = {}) {
    auto socket = http::bind_listen_socket("127.0.0.1", 0);
    if (!socket || !socket->set_non_blocking()) throw std::runtime_error("bind failed");
    port_ = socket->port();
    as_owner_ = state && state->local_key == kOwnerTestKey;
    layer_options.addresses.port = port_;
    layered_ = build_layered_router(std::move(router), std::move(state), std::move(layer_options));
    auto acceptor = http::take_over_listener(io_, std::move(*socket), "Failed to adopt pre-bound listener");
    if (!acceptor) throw std::runtime_error(acceptor.error().message);
    http::ServerOptions options;
    options.body_limit = [l = layered_](std::string_view method, std::string_view path) {
      return l->body_limit(method, path).value_or(http::kDefaultBodyLimit);
    };
    auto handler = std::make_shared<const http::Handler>(
        [l = layered_](http::Request& request) { return l->handle(request); });
    boost::asio::co_spawn(io_, http::serve_listener(std::move(*acceptor), handler, std::move(options)),
                          boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  uint16_t port() const { return port_; }

  http::LoopbackResponse send(std::string method, std::string target, http::Headers headers = {},
                              std::string body = {}) {
    if (as_owner_ && !headers.has("x-sivo-local-key") && !headers.has("authorization"))
      headers.add("x-sivo-local-key", std::string(kOwnerTestKey));
    auto r = http::loopback_request(port_, http::LoopbackRequest{std::move(method), std::move(target),
                                                                 std::move(headers), std::move(body)});
    if (!r) throw std::runtime_error("request failed: " + r.error().message);
    return std::move(*r);
  }

 private:
  boost::asio::io_context io_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<const LayeredRouter> layered_;
  uint16_t port_ = 0;
  bool as_owner_ = false;
};

}  // namespace sivo::server::testing
