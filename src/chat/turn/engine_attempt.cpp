// The one road of a request to a local engine, with each transport's steps along it.
#include "chat/turn/engine_attempt.h"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <utility>

#include "core/time.h"

namespace sivo::chat {

namespace asio = boost::asio;

// Awaited results are named before they are tested: g++ 12 miscompiles a co_await inside a
// condition of these coroutines.
asio::awaitable<EngineAttempt> attempt_engine(uint16_t port, HttpClient* client, EngineAttemptSteps& steps,
                                              lanes::LaneReadinessMap* readiness) {
  std::optional<HttpRequest> request = co_await steps.request_for(port);
  if (!request || client == nullptr) co_return EngineAttempt::failed;
  EngineTaken taken = co_await steps.take_engine(port, *request);
  if (taken.end) co_return *taken.end;
  const uint64_t sent_ms = steps.turn_ms();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<http::AsyncHttpStream> stream;
  stream.emplace(*client, std::move(*request), executor);
  const EngineHeadRead head = co_await steps.read_head(port, *stream);
  if (!head.head) co_return head.end;
  if (head.head->status < 200 || head.head->status > 299) {
    const bool again = co_await steps.refused(port, head.head->status, *stream);
    co_return again ? EngineAttempt::again : EngineAttempt::failed;
  }
  const EngineAttempt read = co_await steps.read_answer(port, *stream);
  if (read == EngineAttempt::again || read == EngineAttempt::stopped) co_return read;
  // The engine frees the slot of a dropped stream; the turn is given back before the settling,
  // which may ask the engine again on a turn of its own.
  stream.reset();
  taken.turn.reset();
  const EngineAttempt settled = co_await steps.settle(port);
  const std::optional<uint64_t> first_text = steps.first_text_turn_ms();
  if (settled == EngineAttempt::answered && readiness != nullptr && first_text)
    lanes::record_lane_token(port, *first_text > sent_ms ? *first_text - sent_ms : 0, static_cast<uint64_t>(std::max<int64_t>(0, unix_millis(steps.clock().system_now()))),
                             *readiness);
  co_return settled;
}

asio::awaitable<EnginePortsAsked> ask_engine_ports(const std::vector<uint16_t>& ports, HttpClient* client,
                                                   EngineAttemptSteps& steps, lanes::LaneReadinessMap* readiness) {
  EnginePortsAsked asked;
  for (const uint16_t port : ports) {
    if (steps.stopped()) {
      asked.stopped = true;
      co_return asked;
    }
    for (;;) {
      const EngineAttempt outcome = co_await attempt_engine(port, client, steps, readiness);
      if (outcome == EngineAttempt::again) continue;
      if (outcome == EngineAttempt::answered) asked.port = port;
      if (outcome == EngineAttempt::stopped) asked.stopped = true;
      if (outcome != EngineAttempt::failed) co_return asked;
      break;
    }
  }
  co_return asked;
}

}  // namespace sivo::chat
