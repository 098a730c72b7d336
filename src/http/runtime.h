// Runtime: the main io_context of the server (tasks, listeners, timers), run by a fixed set of
// named worker threads with large stacks; as many connection contexts, each run by one thread of
// its own, that the listeners hand accepted connections to in turn; and the blocking pool for
// run_blocking. Exceptions that escape a handler or a spawned task are reported, never allowed to
// end a worker.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "http/blocking_pool.h"
#include "http/named_thread.h"
#include "http/panic_reporter.h"

namespace sivo::http {

inline constexpr const char* kRuntimeThreadName = "sivo-server";
inline constexpr size_t kRuntimeThreadStackBytes = 16 * 1024 * 1024;
inline constexpr unsigned kMinRuntimeWorkers = 4;
inline constexpr unsigned kMaxRuntimeWorkers = 12;
inline constexpr size_t kMaxBlockingThreads = 64;

// Twice the processors, kept within 4..12; 4 when the count is unknown.
unsigned runtime_worker_count(std::optional<unsigned> processors);

struct RuntimeOptions {
  unsigned workers = kMinRuntimeWorkers;
  PanicReporter panic_reporter;  // empty: default_panic_report
  size_t max_blocking_threads = kMaxBlockingThreads;
};

class Runtime {
 public:
  // Builds the runtime and starts its workers. Fails with "Failed to build the server runtime: ..."
  // when a thread cannot be created.
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options);
  // Stops the io_contexts and joins every thread; unfinished tasks are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  const PanicReporter& panic_reporter() const { return reporter_; }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }
  // The executor of the next connection context, in turn. A connection served there has one
  // thread to itself for all its steps, so it needs no strand, and a request's reads, handler and
  // write never hand over to another thread (which costs a wake-up each time under load).
  boost::asio::any_io_executor next_connection_executor();
  unsigned connection_context_count() const { return static_cast<unsigned>(connection_contexts_.size()); }

  // Starts a detached task; an exception that ends it is reported with the task's name.
  void spawn(std::string task_name, boost::asio::awaitable<void> task);
  // Runs the task on the runtime and blocks the calling thread (never a worker) until it ends;
  // rethrows what the task threw.
  void block_on(boost::asio::awaitable<void> task);
  // Makes the workers return; the destructor joins them.
  void stop();

 private:
  explicit Runtime(RuntimeOptions& options);
  void worker_loop(boost::asio::io_context& io);

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  PanicReporter reporter_;
  boost::asio::io_context io_;
  WorkGuard keep_running_;
  std::vector<std::unique_ptr<boost::asio::io_context>> connection_contexts_;
  std::vector<WorkGuard> keep_connections_running_;
  std::atomic<size_t> next_connection_{0};
  BlockingPool blocking_;
  std::vector<NamedThread> workers_;
  std::vector<NamedThread> connection_workers_;
};

}  // namespace sivo::http
