// A coroutine's wait for its turn on a lane port's engine (lanes/engine_turn_gate.h): the place in
// the gate's queue is kept while the coroutine sleeps between checks, so no thread is held.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "lanes/engine_turn_gate.h"

namespace sivo::chat {

// Waits for the turn to hand the port's engine a piece of work holding `claim`, checking every
// 10 ms; `on_wait` runs at each check (a keep-alive while the wait is long) and `give_up` ends the
// wait without a turn.
boost::asio::awaitable<std::optional<lanes::EngineTurn>> await_engine_turn(
    lanes::EngineTurnGates& gates, uint16_t port, lanes::EngineClaim claim,
    std::function<boost::asio::awaitable<void>()> on_wait, std::function<bool()> give_up);

// The turn a request body sent to `port` needs, for the claim the body makes (read before this
// returns, so the body need not outlive the call): waited for as `await_engine_turn` does when
// `gated` guards the port, else an empty turn (not held) at once. None when `give_up` ended the
// wait.
boost::asio::awaitable<std::optional<lanes::EngineTurn>> await_turn_for_body(
    const lanes::GatedPort& gated, uint16_t port, std::string_view body,
    std::function<boost::asio::awaitable<void>()> on_wait, std::function<bool()> give_up);

}  // namespace sivo::chat
