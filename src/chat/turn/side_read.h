// A read of a turn's message that starts as soon as its inputs are known and is awaited only where
// the turn needs its answer, for at most a bound: the turn's other work (and the other reads) run
// meanwhile, and a read past its bound is cancelled and the turn goes on without it. The read runs
// on a strand of its own, so a cancel reaches it between its steps, and hands its one result
// through a channel the turn may await from any io thread. A read still running when its holder
// goes is cancelled.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace sivo::chat {

template <class T>
class SideRead {
 public:
  // Where the wait for a read ended.
  enum class Outcome { answered, failed, waited_out, not_started };

  SideRead() = default;
  // Starts `work` now, detached, on a strand of `executor`.
  SideRead(const boost::asio::any_io_executor& executor, std::function<boost::asio::awaitable<T>()> work)
      : task_(std::make_shared<Task>(executor)) {
    std::shared_ptr<Task> task = task_;
    boost::asio::co_spawn(
        task->strand,
        [task, work = std::move(work)]() -> boost::asio::awaitable<void> {
          try {
            T value = co_await work();
            (void)task->result.try_send(boost::system::error_code{}, std::move(value));
          } catch (...) {
            // A failed or cancelled read never fails the turn: the waiter gets nothing.
            task->result.close();
          }
        },
        boost::asio::bind_cancellation_slot(task->cancel.slot(), boost::asio::detached));
  }
  SideRead(SideRead&&) noexcept = default;
  SideRead& operator=(SideRead&& other) noexcept {
    if (this != &other) {
      cancel();
      task_ = std::move(other.task_);
    }
    return *this;
  }
  SideRead(const SideRead&) = delete;
  SideRead& operator=(const SideRead&) = delete;
  ~SideRead() { cancel(); }

  bool pending() const { return static_cast<bool>(task_); }

  // The read's value, waiting at most `limit` from now; the first call takes the read, later ones
  // (and a read never started) give nothing at once. `outcome`, when given, says how the wait ended.
  boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, Outcome* outcome = nullptr) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    std::shared_ptr<Task> task = std::move(task_);
    task_.reset();
    auto say = [outcome](Outcome o) {
      if (outcome != nullptr) *outcome = o;
    };
    if (!task) {
      say(Outcome::not_started);
      co_return std::nullopt;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto receive = task->result.async_receive(asio::as_tuple(asio::use_awaitable));
    auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(receive) || std::move(expire));
    if (first.index() == 1) {
      // The turn goes on without it and will not ask again.
      Task::request_cancel(task);
      say(Outcome::waited_out);
      co_return std::nullopt;
    }
    auto [error, value] = std::get<0>(std::move(first));
    if (error) {
      say(Outcome::failed);
      co_return std::nullopt;
    }
    say(Outcome::answered);
    co_return std::optional<T>(std::move(value));
  }

  // The read's value when it has already answered, taken without waiting; none while it still runs
  // (it goes on) or when it failed (then it is over).
  std::optional<T> take_if_ready() {
    if (!task_) return std::nullopt;
    std::optional<T> got;
    bool over = false;
    const bool received = task_->result.try_receive([&got, &over](boost::system::error_code error, T value) {
      if (!error) got = std::move(value);
      over = true;
    });
    // A failed read closed the channel without a value.
    if (!received && !task_->result.is_open()) over = true;
    if (over) task_.reset();
    return got;
  }

  // Cancels a read that is still running; it then waits for nothing.
  void cancel() {
    if (!task_) return;
    Task::request_cancel(std::move(task_));
    task_.reset();
  }

 private:
  struct Task {
    explicit Task(const boost::asio::any_io_executor& executor)
        : strand(boost::asio::make_strand(executor)), result(strand, 1) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> result;
    boost::asio::cancellation_signal cancel;  // emitted on the strand only

    static void request_cancel(std::shared_ptr<Task> self) {
      boost::asio::post(self->strand, [self] { self->cancel.emit(boost::asio::cancellation_type::terminal); });
    }
  };

  std::shared_ptr<Task> task_;
};

}  // namespace sivo::chat
