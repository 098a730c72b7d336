#include "server/task_runner.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>

#include "http/runtime.h"

namespace sivo::server {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How often a sleep on a clock other than the system's looks at it again.
constexpr auto kManualClockPoll = 5ms;

}  // namespace

TaskScope::TaskScope(std::string name, int64_t owner, Clock& clock, Executor executor)
    : name_(std::move(name)), owner_(owner), clock_(clock), executor_(executor) {}

asio::awaitable<bool> TaskScope::sleep(Duration d) {
  const bool real_time = &clock_ == &SystemClock::instance();
  const auto deadline = clock_.steady_now() + d;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  struct Sleeping {
    std::atomic<bool>& flag;
    explicit Sleeping(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~Sleeping() { flag.store(false); }
  } sleeping{sleeping_};
  while (true) {
    // The flags are read and the wait begins without a suspension between them, on the strand
    // where wake() and cancel() cancel the timer: a signal is never lost between the two.
    if (cancelled_.load()) co_return false;
    if (woken_.exchange(false)) co_return true;
    const auto now = clock_.steady_now();
    if (now >= deadline) co_return true;
    const Duration left = deadline - now;
    timer.expires_after(real_time ? left : std::min<Duration>(left, kManualClockPoll));
    sleep_timer_ = &timer;
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    sleep_timer_ = nullptr;
    // The awaiting coroutine itself was cancelled (it lost a race): the sleep ends as cancelled.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

asio::awaitable<void> TaskScope::until_cancelled() {
  while (!cancelled()) {
    auto sleeping = sleep(std::chrono::hours(1));
    (void)co_await std::move(sleeping);
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<void> TaskScope::every(Duration first_delay, Duration period,
                                       std::function<asio::awaitable<void>()> round) {
  assert(period > Duration::zero());
  auto next = clock_.steady_now() + first_delay;
  while (true) {
    const auto now = clock_.steady_now();
    if (now < next) {
      const bool slept = co_await sleep(next - now);
      if (!slept) co_return;
    }
    if (cancelled()) co_return;
    // A wake-up runs a round off the grid; only a round at a tick time moves the grid on.
    const bool due = clock_.steady_now() >= next;
    asio::awaitable<void> work = round();
    co_await std::move(work);
    if (!due) continue;
    next += period;
    const auto after = clock_.steady_now();
    if (after >= next) next += period * ((after - next) / period + 1);
  }
}

void TaskScope::end_current_sleep() {
  std::lock_guard lock(executor_mutex_);
  if (!executor_) return;
  asio::post(*executor_, [self = shared_from_this()] {
    if (self->sleep_timer_) self->sleep_timer_->cancel();
  });
}

void TaskScope::wake() {
  woken_.store(true);
  end_current_sleep();
}

void TaskScope::cancel() {
  cancelled_.store(true);
  end_current_sleep();
}

void TaskScope::release_executor() {
  std::lock_guard lock(executor_mutex_);
  executor_.reset();
}

struct TaskRunner::Book {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<Entry> entries;
  bool closed = false;
};

TaskRunner::TaskRunner() : book_(std::make_shared<Book>()) {}

bool TaskRunner::start(http::Runtime& runtime, Clock& clock, std::shared_ptr<AppState> state,
                       BackgroundTask task) {
  auto strand = asio::make_strand(runtime.io());
  auto scope = std::make_shared<TaskScope>(task.name, task.owner, clock, strand);
  {
    std::lock_guard lock(book_->mutex);
    if (book_->closed) return false;
    const bool known = std::any_of(book_->entries.begin(), book_->entries.end(),
                                   [&](const Entry& e) { return e.status.name == task.name; });
    if (known) return false;
    book_->entries.push_back(Entry{TaskStatus{task.name, task.owner, TaskState::running, {}}, scope});
  }
  // The completion handler keeps the scope and the body (a coroutine lambda's captures live in it)
  // alive for as long as the task runs.
  auto body = std::make_shared<TaskBody>(std::move(task.body));
  auto ended = [book = book_, scope, body, reporter = runtime.panic_reporter()](std::exception_ptr error) {
    std::string panic;
    TaskState end = scope->cancelled() ? TaskState::cancelled : TaskState::finished;
    if (error) {
      panic = http::describe_exception(error);
      end = TaskState::panicked;
      const std::string line = "task " + scope->name() + ": " + panic;
      if (reporter)
        reporter(http::current_thread_name(), line);
      else
        http::default_panic_report(http::current_thread_name(), line);
    }
    {
      std::lock_guard lock(book->mutex);
      for (auto& e : book->entries)
        if (e.scope == scope) {
          e.status.state = end;
          e.status.panic = std::move(panic);
        }
    }
    book->ended.notify_all();
  };
  // The body is called here, so what it does before its first suspension (a subscription, say)
  // happens in start order.
  std::optional<asio::awaitable<void>> work;
  try {
    work.emplace((*body)(std::move(state), *scope));
  } catch (...) {
    ended(std::current_exception());
    return true;
  }
  asio::co_spawn(strand, std::move(*work), std::move(ended));
  return true;
}

std::vector<std::string> TaskRunner::cancel_and_join(std::chrono::milliseconds bound) {
  std::unique_lock lock(book_->mutex);
  book_->closed = true;
  for (auto& e : book_->entries) e.scope->cancel();
  const auto all_ended = [&] {
    return std::none_of(book_->entries.begin(), book_->entries.end(),
                        [](const Entry& e) { return e.status.state == TaskState::running; });
  };
  book_->ended.wait_for(lock, bound, all_ended);
  std::vector<std::string> left;
  for (const auto& e : book_->entries) {
    if (e.status.state == TaskState::running) left.push_back(e.status.name);
    e.scope->release_executor();
  }
  return left;
}

std::vector<TaskStatus> TaskRunner::statuses() const {
  std::lock_guard lock(book_->mutex);
  std::vector<TaskStatus> out;
  for (const auto& e : book_->entries) out.push_back(e.status);
  return out;
}

std::shared_ptr<TaskScope> TaskRunner::scope(const std::string& name) const {
  std::lock_guard lock(book_->mutex);
  for (const auto& e : book_->entries)
    if (e.status.name == name) return e.scope;
  return nullptr;
}

}  // namespace sivo::server
