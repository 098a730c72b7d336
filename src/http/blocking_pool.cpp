// The elastic thread pool behind run_blocking.
#include "http/blocking_pool.h"

namespace sivo::http {
namespace {

// The pool whose work loop runs on this thread: a property of the thread itself, set once when the
// thread starts, so it stays true whatever coroutine runs on the thread.
thread_local const BlockingPool* current_pool = nullptr;

}  // namespace

BlockingPool::BlockingPool(std::string thread_name, size_t stack_bytes, size_t max_threads,
                           PanicReporter reporter)
    : thread_name_(std::move(thread_name)),
      stack_bytes_(stack_bytes),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      reporter_(reporter ? std::move(reporter) : PanicReporter(default_panic_report)) {}

BlockingPool::~BlockingPool() {
  std::vector<NamedThread> threads;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  threads.clear();  // joins
  // Dropped jobs are destroyed here, outside the lock: they may own coroutine frames.
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  auto thread = NamedThread::start(thread_name_, stack_bytes_, [this] { work_loop(); });
  if (thread) {
    threads_.push_back(std::move(*thread));
    return;
  }
  const bool none = threads_.empty();
  lock.unlock();
  reporter_(current_thread_name(), "blocking pool cannot start a thread: " + thread.error().message);
  if (none) {
    // No thread would ever take the job; running it here is better than a hang.
    std::unique_lock again(mutex_);
    if (queue_.empty()) return;
    Job next = std::move(queue_.front());
    queue_.pop_front();
    again.unlock();
    try {
      next();
    } catch (...) {
      reporter_(current_thread_name(), describe_exception(std::current_exception()));
    }
  }
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool BlockingPool::runs_on_current_thread() const { return current_pool == this; }

void BlockingPool::work_loop() {
  current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      reporter_(current_thread_name(), describe_exception(std::current_exception()));
    }
    job = nullptr;
    lock.lock();
  }
}

}  // namespace sivo::http
