// A thread that starts long-lived children and lives as long as its owner. The kernel sends a
// child's parent-death signal when the thread that forked it ends, not when the process does: a
// child started from a short-lived worker thread would be killed when that worker retires. Children
// started here die with the owner's process (or when the spawner itself goes), never earlier.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/child_process.h"
#include "core/result.h"

namespace sivo {

class ChildSpawner {
 public:
  ChildSpawner();
  ChildSpawner(const ChildSpawner&) = delete;
  ChildSpawner& operator=(const ChildSpawner&) = delete;
  // Ends the thread; children started with a parent-death signal get it now.
  ~ChildSpawner();

  // Starts the child on the spawner's thread and waits for the outcome.
  Result<std::unique_ptr<ChildProcess>> spawn(const ChildSpec& spec);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sivo
