// A piece of asynchronous work raced against a time limit (or another signal, such as a task's stop)
// on the awaiting coroutine's executor.
// The work runs in a coroutine of its own, so the caller is never held past the limit, whatever the
// work waits on (a queue, a connection, a slow answer). What happens to work that loses the race is
// the caller's choice: it is cancelled (its timers and requests end at once) or left to run on, for
// work that cannot be interrupted (a lane start). Either way its late result is dropped.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace sivo {

enum class LateWork { cancel, let_run };

// The result of `start()` when it comes before `rival()` ends; none when the rival ends first (a
// time limit, a stop signal). `late` says what becomes of the work then, and also when the awaiting
// coroutine is itself cancelled while it waits (its cancellation goes on to its own caller). The
// rival is cancelled when the work wins.
template <class T>
boost::asio::awaitable<std::optional<T>> finish_before(std::function<boost::asio::awaitable<T>()> start,
                                                       std::function<boost::asio::awaitable<void>()> rival,
                                                       LateWork late = LateWork::let_run) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  // The work's value, or what it threw: the caller gets the exception as if it had awaited the work
  // itself, rather than waiting out the limit for a result that will never come.
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<T>,
                                                           std::exception_ptr)>;
  using Stop = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  const auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(executor, 1);
  auto stop = std::make_shared<Stop>(executor, 1);
  asio::co_spawn(
      executor,
      [done, stop, late, start = std::move(start)]() -> asio::awaitable<void> {
        auto working = start();
        if (late == LateWork::let_run) {
          auto value = std::make_shared<T>(co_await std::move(working));
          (void)done->try_send(boost::system::error_code{}, std::move(value), nullptr);
          co_return;
        }
        // The work and the stop word race inside this coroutine: a stop cancels the work, and the
        // work's end cancels the wait for a stop. The channels are thread-safe, so the stop may be
        // sent from whichever io thread the caller resumed on. The race waits for the first side
        // to succeed, so the work's exception is caught inside its side and sent on from there.
        using Settled = std::pair<std::shared_ptr<T>, std::exception_ptr>;
        auto settled = [](asio::awaitable<T> work) -> asio::awaitable<Settled> {
          try {
            co_return Settled{std::make_shared<T>(co_await std::move(work)), nullptr};
          } catch (...) {
            co_return Settled{nullptr, std::current_exception()};
          }
        };
        auto stopping = stop->async_receive(asio::as_tuple(asio::use_awaitable));
        auto first = co_await (settled(std::move(working)) || std::move(stopping));
        if (first.index() == 0) {
          auto [value, thrown] = std::get<0>(std::move(first));
          (void)done->try_send(boost::system::error_code{}, std::move(value), thrown);
        }
      },
      [done](std::exception_ptr thrown) {
        if (thrown) (void)done->try_send(boost::system::error_code{}, nullptr, thrown);
      });
  // Sent on every way out of the wait that did not take the result: the limit, or the caller's own
  // cancellation. Sending after the work ended is harmless (nobody waits for it).
  struct StopOnExit {
    std::shared_ptr<Stop> stop;
    bool active;
    ~StopOnExit() {
      if (active) (void)stop->try_send(boost::system::error_code{});
    }
  } stop_on_exit{stop, late == LateWork::cancel};
  auto receiving = done->async_receive(asio::as_tuple(asio::use_awaitable));
  auto rivalling = rival();
  auto raced = co_await (std::move(receiving) || std::move(rivalling));
  if (raced.index() != 0) co_return std::nullopt;
  auto [error, value, thrown] = std::get<0>(std::move(raced));
  stop_on_exit.active = false;
  if (thrown) std::rethrow_exception(thrown);
  if (error || !value) co_return std::nullopt;
  co_return std::move(*value);
}

// The result of `start()` when it comes within `limit`; none when the limit ends first.
template <class T>
boost::asio::awaitable<std::optional<T>> finish_within(std::function<boost::asio::awaitable<T>()> start,
                                                       std::chrono::milliseconds limit,
                                                       LateWork late = LateWork::let_run) {
  std::function<boost::asio::awaitable<void>()> limit_ends = [limit]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  auto racing = finish_before<T>(std::move(start), std::move(limit_ends), late);
  std::optional<T> result = co_await std::move(racing);
  co_return result;
}

}  // namespace sivo
