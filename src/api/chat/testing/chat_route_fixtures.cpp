#include "api/chat/testing/chat_route_fixtures.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::api::chat::testing {

boost::asio::awaitable<void> wait_forever() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

StandInServices::StandInServices() {
  auto log_ = log;
  services->ensure_chat_lane_running = [log_](server::AppState&, std::string_view reason) {
    std::lock_guard lock(log_->mutex);
    log_->lane_reasons.emplace_back(reason);
  };
  services->note_frontdesk_turn = [log_](server::AppState&) {
    std::lock_guard lock(log_->mutex);
    ++log_->frontdesk_turns;
  };
  services->register_inflight_chat_turn = [log_](server::AppState&) {
    std::lock_guard lock(log_->mutex);
    ++log_->in_flight_registrations;
    return std::shared_ptr<void>();
  };
  services->resolve_active_model = [](server::AppState&) -> boost::asio::awaitable<std::string> {
    co_return "active-model";
  };
  services->ollama_ports = {};
}

void StandInServices::answer_with(Result<ChatReply> reply) {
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

void StandInServices::with_slash_commands() {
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

server::Router chat_turn_router(std::shared_ptr<const ChatRouteServices> services) {
  server::Router router;
  server::add_routes(router, plain_chat_routes(services));
  server::add_routes(router, completions_routes(services));
  return router;
}

void ChatTurnServer::start() {
  server = std::make_unique<server::testing::TestServer>(chat_turn_router(stand_ins.services), state);
}

http::LoopbackResponse ChatTurnServer::post(const std::string& target, const std::string& body,
                                            http::Headers headers) {
  if (!server) start();
  if (!headers.has("content-type")) headers.add("Content-Type", "application/json");
  return server->send("POST", target, std::move(headers), body);
}

nlohmann::json ChatTurnServer::post_json(const std::string& target, const nlohmann::json& body, int status) {
  auto r = post(target, body.dump());
  EXPECT_EQ(r.status, status) << target << ": " << r.body;
  auto parsed = parse_json(r.body);
  return parsed ? *parsed : nlohmann::json(r.body);
}

http::Request bare_request(std::string path, std::string body) {
  http::Request request;
  request.method = "POST";
  request.path = request.target = std::move(path);
  request.headers.add("Content-Type", "application/json");
  request.body = std::move(body);
  request.peer = {"127.0.0.1", 40000};
  return request;
}

}  // namespace sivo::api::chat::testing
