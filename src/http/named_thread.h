// NamedThread: a joinable thread created with pthread attributes, so the runtime can give its
// threads a stack size and a name (std::thread can set neither).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"

namespace sivo::http {

class NamedThread {
 public:
  NamedThread() = default;
  ~NamedThread();  // joins
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  // Starts `body` on a new thread with `stack_bytes` of stack, named `name` (the system keeps
  // at most 15 characters). The error text says why the thread could not be created.
  static Result<NamedThread> start(std::string name, size_t stack_bytes, std::function<void()> body);

  bool joinable() const { return started_; }
  void join();

 private:
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace sivo::http
