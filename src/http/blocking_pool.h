// BlockingPool and run_blocking: blocking work (SQLite, child processes, file scans) runs on
// threads of its own so it never holds up an io thread; the awaiting coroutine resumes on its
// own executor with the result.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "http/named_thread.h"
#include "http/panic_reporter.h"

namespace sivo::http {

// Threads are added on demand, when a job arrives and none is idle, up to `max_threads`; they
// stay until the pool is destroyed. Destruction waits for running jobs and drops queued ones.
// When the last busy thread finishes and leaves the pool idle, it gives the allocator's free memory
// back to the system (at most once a second, and only when that is more than a few megabytes):
// the pool's jobs are where the large short-lived documents are built, and each thread's arena
// would otherwise keep what they freed.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  BlockingPool(std::string thread_name, size_t stack_bytes, size_t max_threads, PanicReporter reporter);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // An exception escaping a job is reported and the thread goes on with the next job.
  void submit(Job job);
  size_t thread_count() const;
  // Whether the calling thread is one of this pool's threads.
  bool runs_on_current_thread() const;

 private:
  void work_loop();
  // Called by the thread whose job has just left the pool idle, with the pool's lock held.
  void release_idle_memory(std::unique_lock<std::mutex>& held);

  const std::string thread_name_;
  const size_t stack_bytes_;
  const size_t max_threads_;
  const PanicReporter reporter_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<NamedThread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_release_{};
  bool release_pending_ = false;  // a release was put off by its spacing
};

// co_await run_blocking(pool, fn): runs fn() on the pool and resumes with its result; an
// exception thrown by fn is rethrown in the awaiting coroutine. Awaited on one of the pool's own
// threads (a coroutine run to its end there), fn() runs right there: waiting for a second pool
// thread would hold the first, and a full pool would wait for itself.
template <class F>
auto run_blocking(BlockingPool& pool, F fn)
    -> boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> {
  namespace asio = boost::asio;
  using R = std::decay_t<std::invoke_result_t<F&>>;
  if (pool.runs_on_current_thread()) co_return fn();
  // The work guard keeps the awaiting executor's context running while fn runs; it travels with
  // the completion and is released on that context's own thread. Released on the pool thread
  // after the post, it could touch a context that had already run the completion, answered and
  // been destroyed.
  auto initiate = [&pool, &fn](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    pool.submit([handler = std::move(handler), work = std::move(work), fn = std::move(fn)]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        auto executor = work.get_executor();
        asio::post(executor, [h = std::move(handler), error, work = std::move(work)]() mutable {
          std::move(h)(error);
        });
      } else {
        std::optional<R> result;
        try {
          result.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        auto executor = work.get_executor();
        asio::post(executor, [h = std::move(handler), error, r = std::move(result),
                              work = std::move(work)]() mutable { std::move(h)(error, std::move(r)); });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable);
  } else {
    std::optional<R> result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                            void(std::exception_ptr, std::optional<R>)>(
        std::move(initiate), asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace sivo::http
