#include "chat/turn/engine_stream.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <variant>

#include "chat/turn/off_io.h"
#include "lanes/engine_turn_gate.h"

namespace sivo::chat {

boost::asio::awaitable<HttpStream::Event> await_stream_event(server::AppState* state, HttpStream& stream) {
  std::function<HttpStream::Event()> job = [&stream] { return stream.next(); };
  co_return co_await off_io(state, std::move(job));
}

boost::asio::awaitable<std::expected<HttpHead, HttpError>> engine_head(http::AsyncHttpStream& stream) {
  http::AsyncHttpStream::Event event = co_await stream.next();
  if (auto* head = std::get_if<HttpHead>(&event)) co_return *head;
  if (auto* error = std::get_if<HttpError>(&event)) co_return std::unexpected(*error);
  HttpError ended;
  ended.message = "the connection closed before an answer";
  co_return std::unexpected(ended);
}

boost::asio::awaitable<std::string> engine_text(http::AsyncHttpStream& stream) {
  std::string text;
  for (;;) {
    http::AsyncHttpStream::Event event = co_await stream.next();
    if (std::holds_alternative<HttpHead>(event)) continue;
    auto* chunk = std::get_if<http::AsyncHttpStream::Chunk>(&event);
    if (chunk == nullptr) break;
    text += chunk->bytes;
  }
  co_return text;
}

boost::asio::awaitable<std::optional<Permit>> await_engine_turn(
    lanes::EngineTurnGates& gates, uint16_t port, std::function<boost::asio::awaitable<void>()> on_wait,
    std::function<bool()> give_up) {
  const std::shared_ptr<PermitPool> gate = gates.gate(port);
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (auto permit = gate->try_acquire()) co_return std::move(*permit);
    if (give_up && give_up()) co_return std::nullopt;
    if (on_wait) co_await on_wait();
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace sivo::chat
