#include "core/child_spawner.h"

#include <pthread.h>

#include <optional>

namespace sivo {

ChildSpawner::ChildSpawner() : thread_([this] { run(); }) {}

ChildSpawner::~ChildSpawner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ChildSpawner::run() {
  ::pthread_setname_np(::pthread_self(), "child-spawner");
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

Result<std::unique_ptr<ChildProcess>> ChildSpawner::spawn(const ChildSpec& spec) {
  // The outcome is handed back through this slot; the caller waits on it.
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<std::unique_ptr<ChildProcess>>> outcome;
  };
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return fail("the child spawner has stopped");
    jobs_.emplace_back([slot, &spec] {
      auto outcome = ChildProcess::spawn(spec);
      std::lock_guard lock(slot->mutex);
      slot->outcome.emplace(std::move(outcome));
      slot->ready.notify_one();
    });
  }
  wake_.notify_one();
  std::unique_lock lock(slot->mutex);
  slot->ready.wait(lock, [&] { return slot->outcome.has_value(); });
  return std::move(*slot->outcome);
}

}  // namespace sivo
