#include "server/testing/server_fixtures.h"

#include <stdexcept>

#include "core/io_thread.h"
#include "http/http_server.h"
#include "lanes/lane_runtime_state.h"

namespace sivo::server::testing {

std::shared_ptr<db::Database> open_db(const std::string& path) {
  auto db = db::Database::open(path);
  if (!db) throw std::runtime_error("open failed: " + db.error().message);
  return *db;
}

std::shared_ptr<AppState> make_state(std::shared_ptr<db::Database> db, uint16_t port) {
  AppStateInit init;
  init.device_id = "dev-1";
  init.device_name = "Test Box";
  init.database = std::move(db);
  init.lanes =
      std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 18080, .operator_lane = 18080});
  init.port = port;
  init.local_key = std::string(kOwnerTestKey);
  return std::make_shared<AppState>(std::move(init));
}

TestServer::TestServer(Router router, std::shared_ptr<AppState> state, LayerOptions layer_options) {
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
  for (int i = 0; i < 2; ++i)
    threads_.emplace_back([this] {
      mark_io_thread();
      io_.run();
    });
}

TestServer::~TestServer() {
  io_.stop();
  for (auto& t : threads_) t.join();
}

http::LoopbackResponse TestServer::send(std::string method, std::string target, http::Headers headers,
                                        std::string body, std::chrono::milliseconds limit) {
  if (as_owner_ && !headers.has("x-sivo-local-key") && !headers.has("authorization"))
    headers.add("x-sivo-local-key", std::string(kOwnerTestKey));
  auto r = http::loopback_request(port_, http::LoopbackRequest{std::move(method), std::move(target),
                                                               std::move(headers), std::move(body)},
                                 limit);
  if (!r) throw std::runtime_error("request failed: " + r.error().message);
  return std::move(*r);
}

}  // namespace sivo::server::testing
