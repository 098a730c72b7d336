#include "chat/state/engine_turn_wait.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace sivo::chat {

boost::asio::awaitable<std::optional<lanes::EngineTurn>> await_engine_turn(
    lanes::EngineTurnGates& gates, uint16_t port, lanes::EngineClaim claim,
    std::function<boost::asio::awaitable<void>()> on_wait, std::function<bool()> give_up) {
  lanes::EngineTurnGate::Place place = gates.gate(port)->enter(claim);
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (auto turn = place.take()) co_return std::move(*turn);
    if (give_up && give_up()) co_return std::nullopt;
    if (on_wait) co_await on_wait();
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

namespace {

boost::asio::awaitable<std::optional<lanes::EngineTurn>> no_turn_needed() { co_return lanes::EngineTurn{}; }

}  // namespace

boost::asio::awaitable<std::optional<lanes::EngineTurn>> await_turn_for_body(
    const lanes::GatedPort& gated, uint16_t port, std::string_view body,
    std::function<boost::asio::awaitable<void>()> on_wait, std::function<bool()> give_up) {
  if (!gated.guards(port)) return no_turn_needed();
  return await_engine_turn(*gated.gates, port, lanes::engine_claim_of_body(body), std::move(on_wait),
                           std::move(give_up));
}

}  // namespace sivo::chat
