// Test helpers of the chat turn routes: stand-in services that record what the routes ask of them,
// and the routes served behind the real layer stack over a real database file.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "api/chat/chat_route_services.h"
#include "api/chat/completions_route.h"
#include "api/chat/plain_chat_routes.h"
#include "core/json.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::chat::testing {

// What the stand-ins were asked, guarded: handlers run on the server's threads.
struct ServiceLog {
  std::mutex mutex;
  std::vector<CompletionRequest> completions;
  std::vector<std::string> lane_reasons;
  std::vector<std::string> slash_texts;
  int frontdesk_turns = 0;
  int in_flight_registrations = 0;
};

// A completion that never finishes on its own; the reply time limit (or the test's end) cancels it.
inline boost::asio::awaitable<void> wait_forever() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

struct StandInServices {
  std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
  std::shared_ptr<ChatRouteServices> services =
      std::make_shared<ChatRouteServices>(*default_chat_route_services());

  StandInServices() {
    auto log_ = log;
    services->ensure_chat_lane_running = [log_](server::AppState&, std::string_view reason) {
      std::lock_guard lock(log_->mutex);
      log_->lane_reasons.emplace_back(reason);
    };
    services->note_frontdesk_turn = [log_] {
      std::lock_guard lock(log_->mutex);
      ++log_->frontdesk_turns;
    };
    services->register_inflight_chat_turn = [log_] {
      std::lock_guard lock(log_->mutex);
      ++log_->in_flight_registrations;
      return std::shared_ptr<void>();
    };
    services->resolve_active_model = [](server::AppState&) -> boost::asio::awaitable<std::string> {
      co_return "active-model";
    };
    services->ollama_ports = {};
  }

  // Every completion answers `reply` (or fails with its error).
  void answer_with(Result<ChatReply> reply) {
    auto log_ = log;
    services->complete_chat_without_streaming =
        [log_, reply](server::AppState&, const RequestContext&,
                      const CompletionRequest& request) -> boost::asio::awaitable<Result<ChatReply>> {
      {
        std::lock_guard lock(log_->mutex);
        log_->completions.push_back(request);
      }
      co_return reply;
    };
  }

  // "/notes" and "/note ..." are commands; every other text is not.
  void with_slash_commands() {
    auto log_ = log;
    services->run_chat_slash_command =
        [log_](server::AppState&, const RequestContext&,
               const std::string& text) -> boost::asio::awaitable<std::optional<std::string>> {
      {
        std::lock_guard lock(log_->mutex);
        log_->slash_texts.push_back(text);
      }
      if (text == "/notes" || text.starts_with("/note ")) co_return "command reply";
      co_return std::nullopt;
    };
  }
};

inline server::Router chat_turn_router(std::shared_ptr<const ChatRouteServices> services) {
  server::Router router;
  server::add_routes(router, plain_chat_routes(services));
  server::add_routes(router, completions_routes(services));
  return router;
}

struct ChatTurnServer {
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db(dir.file("sivora.db")));
  StandInServices stand_ins;
  std::unique_ptr<server::testing::TestServer> server;

  // Starts serving; change the stand-ins before.
  void start() {
    server = std::make_unique<server::testing::TestServer>(chat_turn_router(stand_ins.services), state);
  }

  http::LoopbackResponse post(const std::string& target, const std::string& body,
                              http::Headers headers = {}) {
    if (!server) start();
    if (!headers.has("content-type")) headers.add("Content-Type", "application/json");
    return server->send("POST", target, std::move(headers), body);
  }
  nlohmann::json post_json(const std::string& target, const nlohmann::json& body, int status = 200) {
    auto r = post(target, body.dump());
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    auto parsed = parse_json(r.body);
    return parsed ? *parsed : nlohmann::json(r.body);
  }
};

// A request as it reaches a handler directly: from the loopback address without a credential.
inline http::Request bare_request(std::string path, std::string body) {
  http::Request request;
  request.method = "POST";
  request.path = request.target = std::move(path);
  request.headers.add("Content-Type", "application/json");
  request.body = std::move(body);
  request.peer = {"127.0.0.1", 40000};
  return request;
}

}  // namespace sivo::api::chat::testing
