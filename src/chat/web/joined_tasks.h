// Running several awaitable tasks at once and waiting for all of them (or a deadline), or for the
// first result. Joined: each
// task's result lands in its own slot; a task still running at the deadline leaves its slot empty
// and finishes in the background, its result dropped. (Boost 1.81 has no ranged parallel group.)
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sivo::chat::web {

template <class T>
using TaskMaker = std::function<boost::asio::awaitable<T>()>;

namespace joined_detail {

template <class T>
struct JoinSlots {
  explicit JoinSlots(boost::asio::strand<boost::asio::any_io_executor> s, size_t n)
      : strand(s), timer(s), results(n), left(n) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  std::vector<std::optional<T>> results;
  size_t left;
  bool finished = false;
};

// Starts every task on `strand`; as each ends, `settle(i, value)` runs on the strand with its
// result (empty when it threw). A task may end after its caller stopped waiting: what the settle
// captures must keep what it writes alive.
template <class T, class Settle>
void spawn_each_on(const boost::asio::strand<boost::asio::any_io_executor>& strand, std::vector<TaskMaker<T>> makers,
                   Settle settle) {
  for (size_t i = 0; i < makers.size(); ++i) {
    auto maker = makers[i];
    auto run_one = [i, maker, settle]() -> boost::asio::awaitable<void> {
      std::optional<T> value;
      try {
        value = co_await maker();
      } catch (...) {
        value.reset();
      }
      settle(i, std::move(value));
    };
    boost::asio::co_spawn(strand, run_one, boost::asio::detached);
  }
}

// Waits on the strand's timer until a settle ends it.
inline boost::asio::awaitable<void> wait_for_wake(boost::asio::steady_timer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Runs on the strand: every completion and the timer belong to it.
template <class T>
boost::asio::awaitable<std::vector<std::optional<T>>> join_on_strand(std::shared_ptr<JoinSlots<T>> slots,
                                                                     std::vector<TaskMaker<T>> makers,
                                                                     std::chrono::steady_clock::duration limit) {
  slots->timer.expires_after(limit);
  auto settle = [slots](size_t i, std::optional<T> value) {
    if (slots->finished) return;
    slots->results[i] = std::move(value);
    if (--slots->left == 0) slots->timer.expires_at(std::chrono::steady_clock::time_point::min());
  };
  spawn_each_on<T>(slots->strand, std::move(makers), settle);
  if (slots->left > 0) co_await wait_for_wake(slots->timer);
  slots->finished = true;
  co_return slots->results;
}

// The caller's own strand, when it runs on one: the tasks and their join then run on it and the
// join is awaited in place. Awaited on another executor, asio forwards a cancel of the caller to
// the join through a plain pointer to a signal that goes with the join, so a cancel that arrived
// as the join ended used it after it was freed (a stopped chat turn whose readings were still
// running beside its answer crashed the node).
inline std::optional<boost::asio::strand<boost::asio::any_io_executor>> callers_strand(
    const boost::asio::any_io_executor& executor) {
  if (const auto* own = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) return *own;
  return std::nullopt;
}

}  // namespace joined_detail

// Each task's result in task order; empty for a task that threw or had not finished by `limit`.
template <class T>
boost::asio::awaitable<std::vector<std::optional<T>>> run_joined(std::vector<TaskMaker<T>> makers,
                                                                 std::chrono::steady_clock::duration limit) {
  if (makers.empty()) co_return std::vector<std::optional<T>>{};
  auto executor = co_await boost::asio::this_coro::executor;
  if (const auto own = joined_detail::callers_strand(executor)) {
    auto slots = std::make_shared<joined_detail::JoinSlots<T>>(*own, makers.size());
    co_return co_await joined_detail::join_on_strand<T>(slots, std::move(makers), limit);
  }
  auto strand = boost::asio::make_strand(executor);
  auto slots = std::make_shared<joined_detail::JoinSlots<T>>(strand, makers.size());
  auto joined = joined_detail::join_on_strand<T>(slots, std::move(makers), limit);
  co_return co_await boost::asio::co_spawn(strand, std::move(joined), boost::asio::use_awaitable);
}

}  // namespace sivo::chat::web

namespace sivo::chat::web {

// The first present result among tasks run at once; the others go on in the background with their
// results dropped. Empty when every task finished without a result.
template <class T>
boost::asio::awaitable<std::optional<std::pair<size_t, T>>> run_first_of(std::vector<TaskMaker<std::optional<T>>> makers) {
  if (makers.empty()) co_return std::nullopt;
  auto executor = co_await boost::asio::this_coro::executor;
  const auto own = joined_detail::callers_strand(executor);
  auto strand = own ? *own : boost::asio::make_strand(executor);
  struct FirstSlots {
    explicit FirstSlots(boost::asio::strand<boost::asio::any_io_executor> s, size_t n) : strand(s), timer(s), left(n) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::steady_timer timer;
    std::optional<std::pair<size_t, T>> winner;
    size_t left;
  };
  auto slots = std::make_shared<FirstSlots>(strand, makers.size());
  auto race = [](std::shared_ptr<FirstSlots> slots,
                 std::vector<TaskMaker<std::optional<T>>> makers) -> boost::asio::awaitable<std::optional<std::pair<size_t, T>>> {
    slots->timer.expires_at(std::chrono::steady_clock::time_point::max());
    auto settle = [slots](size_t i, std::optional<std::optional<T>> value) {
      --slots->left;
      if (value && *value && !slots->winner) slots->winner.emplace(i, std::move(**value));
      if (slots->winner || slots->left == 0) slots->timer.expires_at(std::chrono::steady_clock::time_point::min());
    };
    joined_detail::spawn_each_on<std::optional<T>>(slots->strand, std::move(makers), settle);
    if (!slots->winner && slots->left > 0) co_await joined_detail::wait_for_wake(slots->timer);
    co_return std::move(slots->winner);
  };
  auto raced = race(slots, std::move(makers));
  if (own) co_return co_await std::move(raced);
  co_return co_await boost::asio::co_spawn(strand, std::move(raced), boost::asio::use_awaitable);
}

}  // namespace sivo::chat::web
