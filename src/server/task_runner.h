// TaskRunner: the node's long-lived background tasks under one owner. Each task has a name, the
// account it runs for, a cancel signal and a scope whose sleeps read the injected Clock. A task is
// started once and never restarted; an exception that escapes it is reported as a panic naming
// the task and recorded here, and the node serves on. At shutdown every task is cancelled (its
// sleeps end at once) and joined within a bound.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "http/panic_reporter.h"

namespace sivo::http {
class Runtime;
}

namespace sivo::server {

struct AppState;

// What one running task sees of the runner: its name, its account, its cancel signal and the
// sleeps that end early when it is cancelled or woken.
class TaskScope : public std::enable_shared_from_this<TaskScope> {
 public:
  using Duration = Clock::Duration;
  using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

  TaskScope(std::string name, int64_t owner, Clock& clock, Executor executor);

  const std::string& name() const { return name_; }
  // The account the task works for (1: the device's owner, for device-wide tasks).
  int64_t owner() const { return owner_; }
  Clock& clock() { return clock_; }
  bool cancelled() const { return cancelled_.load(); }
  // True while the task is in sleep(): what a status view (or a test moving a manual clock) reads.
  bool sleeping() const { return sleeping_.load(); }

  // Sleeps `d` as the clock counts it. False when the task was cancelled before or during the
  // sleep; true when the time passed or wake() ended the sleep early. A clock other than the
  // system's is read every few milliseconds, so a test moves time on and the sleep notices.
  boost::asio::awaitable<bool> sleep(Duration d);

  // Ends once the task is cancelled (a wake() does not end it): the rival a task races against work
  // that does not watch the cancel signal itself, such as a read from an engine that may hang. It
  // sleeps while it waits, so the task must not sleep elsewhere meanwhile.
  boost::asio::awaitable<void> until_cancelled();

  // Calls `round` first after `first_delay`, then once per `period`, until the task is cancelled.
  // Missed ticks are skipped: a round that runs past one or more tick times is followed by the
  // next tick still ahead on the original grid, never by a burst of catch-up rounds.
  boost::asio::awaitable<void> every(Duration first_delay, Duration period,
                                     std::function<boost::asio::awaitable<void>()> round);

  // Ends the current sleep early (or the next one, when none is running); any thread.
  void wake();
  // Sets the cancel signal and ends the current sleep; any thread.
  void cancel();
  // Forgets the runtime's strand, before the runtime goes; wake() and cancel() post nothing after.
  void release_executor();

 private:
  void end_current_sleep();

  const std::string name_;
  const int64_t owner_;
  Clock& clock_;
  std::mutex executor_mutex_;
  std::optional<Executor> executor_;
  // The timer of the sleep in progress; set, cleared and cancelled on the strand only.
  boost::asio::steady_timer* sleep_timer_ = nullptr;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> woken_{false};
  std::atomic<bool> sleeping_{false};
};

// The body of a task: runs on its own strand of the runtime until it ends or is cancelled.
using TaskBody = std::function<boost::asio::awaitable<void>(std::shared_ptr<AppState>, TaskScope&)>;

// When, in the serve sequence, a task starts: before the listener is taken over, right after,
// or once the pre-think warm-up that serving waits for is done.
enum class TaskStage { before_listening, after_listening, after_prethink };

struct BackgroundTask {
  std::string name;
  int64_t owner = 1;
  TaskStage stage = TaskStage::after_listening;
  TaskBody body;
};
// Started in list order within each stage.
using BackgroundTaskList = std::vector<BackgroundTask>;

// A step the serve sequence awaits before it takes its first request.
using ServeWarmup = std::function<boost::asio::awaitable<void>(std::shared_ptr<AppState>)>;

enum class TaskState { running, finished, cancelled, panicked };

struct TaskStatus {
  std::string name;
  int64_t owner = 1;
  TaskState state = TaskState::running;
  std::string panic;  // what escaped the task, for a panicked one
};

class TaskRunner {
 public:
  TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts the task on a strand of `runtime`, once: a name already started (or a start after
  // cancel_and_join) starts nothing and returns false. An escaping exception is reported through
  // the runtime's panic reporter as "task <name>: <what>" and kept in the task's status.
  bool start(http::Runtime& runtime, Clock& clock, std::shared_ptr<AppState> state, BackgroundTask task);

  // Cancels every task and waits until all have ended or `bound` has passed (real time: it is
  // called while shutting down). Returns the names of tasks still running then. It must run
  // before the runtime that runs the tasks goes: the scopes let go of its strands here.
  std::vector<std::string> cancel_and_join(std::chrono::milliseconds bound);

  std::vector<TaskStatus> statuses() const;
  // The scope of a running task by name (none when unknown); tests and wake-up sources use it.
  std::shared_ptr<TaskScope> scope(const std::string& name) const;

 private:
  struct Entry {
    TaskStatus status;
    std::shared_ptr<TaskScope> scope;
  };
  // Shared with the tasks' completion handlers, which may run after the runner is gone.
  struct Book;
  std::shared_ptr<Book> book_;
};

}  // namespace sivo::server
