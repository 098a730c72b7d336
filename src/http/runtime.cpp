// The server runtime: worker threads, their panic handling, spawning and blocking on tasks.
#include "http/runtime.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <future>

#include "core/io_thread.h"

namespace sivo::http {

unsigned runtime_worker_count(std::optional<unsigned> processors) {
  if (!processors) return kMinRuntimeWorkers;
  const unsigned doubled = *processors > kMaxRuntimeWorkers ? kMaxRuntimeWorkers : *processors * 2;
  return std::clamp(doubled, kMinRuntimeWorkers, kMaxRuntimeWorkers);
}

Runtime::Runtime(RuntimeOptions& options)
    : reporter_(options.panic_reporter ? std::move(options.panic_reporter)
                                       : PanicReporter(default_panic_report)),
      io_(static_cast<int>(std::max(1u, options.workers))),
      keep_running_(io_.get_executor()),
      blocking_(kRuntimeThreadName, kRuntimeThreadStackBytes, options.max_blocking_threads, reporter_) {
  const unsigned count = std::max(1u, options.workers);
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs each: the hint lets the context skip the locking a shared one needs.
    connection_contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    keep_connections_running_.emplace_back(connection_contexts_.back()->get_executor());
  }
}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  const unsigned workers = std::max(1u, options.workers);
  std::unique_ptr<Runtime> runtime(new Runtime(options));
  auto start = [&runtime](boost::asio::io_context& io, std::vector<NamedThread>& into) -> Status {
    auto thread = NamedThread::start(kRuntimeThreadName, kRuntimeThreadStackBytes,
                                     [r = runtime.get(), &io] { r->worker_loop(io); });
    if (!thread) return fail("Failed to build the server runtime: " + thread.error().message);
    into.push_back(std::move(*thread));
    return {};
  };
  for (unsigned i = 0; i < workers; ++i)
    if (auto started = start(runtime->io_, runtime->workers_); !started)
      return std::unexpected(started.error());
  for (auto& io : runtime->connection_contexts_)
    if (auto started = start(*io, runtime->connection_workers_); !started)
      return std::unexpected(started.error());
  return runtime;
}

Runtime::~Runtime() {
  stop();
  workers_.clear();  // joins
  connection_workers_.clear();
}

void Runtime::stop() {
  keep_running_.reset();
  for (auto& guard : keep_connections_running_) guard.reset();
  io_.stop();
  for (auto& io : connection_contexts_) io->stop();
}

boost::asio::any_io_executor Runtime::next_connection_executor() {
  const size_t i = next_connection_.fetch_add(1, std::memory_order_relaxed) % connection_contexts_.size();
  return connection_contexts_[i]->get_executor();
}

void Runtime::worker_loop(boost::asio::io_context& io) {
  mark_io_thread();
  // run() returns normally only when the context is stopped; an exception thrown by a handler
  // leaves it usable, so the worker reports it and goes back to work.
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      reporter_(current_thread_name(), describe_exception(std::current_exception()));
    }
  }
}

void Runtime::spawn(std::string task_name, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(
      io_, std::move(task), [reporter = reporter_, name = std::move(task_name)](std::exception_ptr error) {
        if (error) reporter(current_thread_name(), "task " + name + ": " + describe_exception(error));
      });
}

void Runtime::block_on(boost::asio::awaitable<void> task) {
  // Shared with the completion handler: when the runtime is stopped first, the handler is
  // destroyed uncalled, the promise breaks and get() throws instead of waiting for ever.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  boost::asio::co_spawn(io_, std::move(task), [done = std::move(done)](std::exception_ptr error) {
    if (error)
      done->set_exception(error);
    else
      done->set_value();
  });
  finished.get();
}

}  // namespace sivo::http
