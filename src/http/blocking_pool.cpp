// The elastic thread pool behind run_blocking.
#include "http/blocking_pool.h"

#include "core/free_memory.h"
#include "core/time.h"

namespace sivo::http {
namespace {

// The pool whose work loop runs on this thread: a property of the thread itself, set once when the
// thread starts, so it stays true whatever coroutine runs on the thread.
thread_local const BlockingPool* current_pool = nullptr;

// Free memory the allocator may keep for the next burst, and how often an idle pool trims at most.
constexpr size_t kKeptFreeBytes = 8u << 20;
constexpr auto kReleaseSpacing = std::chrono::seconds(1);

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
  const auto has_work = [this] { return stopping_ || !queue_.empty(); };
  for (;;) {
    ++idle_;
    if (!release_pending_) {
      wake_.wait(lock, has_work);
    } else if (!wake_.wait_for(lock, kReleaseSpacing, has_work)) {
      // A release put off by its spacing is made once the pool has stayed idle that long.
      --idle_;
      if (release_pending_ && idle_ + 1 == threads_.size()) release_idle_memory(lock);
      continue;
    }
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
    if (!stopping_ && queue_.empty() && idle_ + 1 == threads_.size()) release_idle_memory(lock);
  }
}

void BlockingPool::release_idle_memory(std::unique_lock<std::mutex>& held) {
  const auto now = SystemClock::instance().steady_now();
  if (now - last_release_ < kReleaseSpacing) {
    release_pending_ = true;
    return;
  }
  release_pending_ = false;
  last_release_ = now;
  held.unlock();
  (void)release_free_memory(kKeptFreeBytes);
  held.lock();
}

}  // namespace sivo::http
