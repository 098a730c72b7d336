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
boost::asio::awaitable<void> wait_forever();

struct StandInServices {
  std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
  std::shared_ptr<ChatRouteServices> services =
      std::make_shared<ChatRouteServices>(*default_chat_route_services());

  StandInServices();

  // Every completion answers `reply` (or fails with its error).
  void answer_with(Result<ChatReply> reply);

  // "/notes" and "/note ..." are commands; every other text is not.
  void with_slash_commands();
};

server::Router chat_turn_router(std::shared_ptr<const ChatRouteServices> services);

struct ChatTurnServer {
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db(dir.file("sivora.db")));
  StandInServices stand_ins;
  std::unique_ptr<server::testing::TestServer> server;

  // Starts serving; change the stand-ins before.
  void start();

  http::LoopbackResponse post(const std::string& target, const std::string& body, http::Headers headers = {});
  nlohmann::json post_json(const std::string& target, const nlohmann::json& body, int status = 200);
};

// A request as it reaches a handler directly: from the loopback address without a credential.
http::Request bare_request(std::string path, std::string body);

}  // namespace sivo::api::chat::testing
