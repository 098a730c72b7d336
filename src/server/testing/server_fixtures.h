// Test helpers for this folder: a temporary folder, a test application state over a real database
// file, running one awaitable to completion, and a layered router served on 127.0.0.1 port 0.
// The server's body lives in server_fixtures.cpp so that the transport compiles once for every test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "http/loopback_client.h"
#include "server/app_state.h"
#include "server/layered_router.h"
#include "server/router.h"

namespace sivo::server::testing {

using sivo::testing::TempDir;

std::shared_ptr<db::Database> open_db(const std::string& path);

// The local key of states made by make_state. A TestServer over such a state sends it with every
// request that carries no credential of its own, so the requests come from the owner's own machine
// and pass the access gate; tests of the gate itself use a state with another key.
inline constexpr std::string_view kOwnerTestKey = "owner-test-key";

// A state as the server start would build it, without touching the process-wide slots.
std::shared_ptr<AppState> make_state(std::shared_ptr<db::Database> db, uint16_t port = 18000);

// A layered router over `router`, served on 127.0.0.1 port 0 by two threads until destroyed.
// `layer_options` are the layers' options; their port is set to the bound one.
class TestServer {
 public:
  TestServer(Router router, std::shared_ptr<AppState> state, LayerOptions layer_options = {});
  ~TestServer();

  uint16_t port() const { return port_; }

  // The request and its whole answer within `limit`; throws when none came.
  http::LoopbackResponse send(std::string method, std::string target, http::Headers headers = {},
                              std::string body = {},
                              std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  boost::asio::io_context io_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<const LayeredRouter> layered_;
  uint16_t port_ = 0;
  bool as_owner_ = false;
};

}  // namespace sivo::server::testing
