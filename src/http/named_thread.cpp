// pthread-based thread start with stack size and name.
#include "http/named_thread.h"

#include <memory>
#include <system_error>

#include "http/panic_reporter.h"

namespace sivo::http {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Named here as well as by the creator: the body sees its name from its first step, and the
  // name is visible to others as soon as start() returns, whichever thread runs first.
  ::pthread_setname_np(::pthread_self(), start->name.c_str());
  // Bodies report their own failures; this is the last guard, so an exception never reaches
  // the thread's edge (which would end the whole process).
  try {
    start->body();
  } catch (...) {
    default_panic_report(start->name, describe_exception(std::current_exception()));
  }
  return nullptr;
}

}  // namespace

NamedThread::~NamedThread() { join(); }

NamedThread::NamedThread(NamedThread&& other) noexcept : thread_(other.thread_), started_(other.started_) {
  other.started_ = false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = other.thread_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

Result<NamedThread> NamedThread::start(std::string name, size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return fail(std::system_category().message(rc));
  int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  auto start = std::make_unique<Start>(Start{name.substr(0, 15), std::move(body)});
  const std::string short_name = start->name;
  NamedThread thread;
  if (rc == 0) rc = ::pthread_create(&thread.thread_, &attr, thread_entry, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::system_category().message(rc));
  start.release();  // owned by the new thread now
  ::pthread_setname_np(thread.thread_, short_name.c_str());
  thread.started_ = true;
  return thread;
}

void NamedThread::join() {
  if (!started_) return;
  ::pthread_join(thread_, nullptr);
  started_ = false;
}

}  // namespace sivo::http
