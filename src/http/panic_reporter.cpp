// Default panic report and the helpers that name the thread and the exception.
#include "http/panic_reporter.h"

#include <pthread.h>

#include <exception>

#include "core/log.h"

namespace sivo::http {

void default_panic_report(std::string_view thread_name, std::string_view message) {
  log::err("[PANIC] thread=" + std::string(thread_name) + " " + std::string(message));
}

std::string current_thread_name() {
  char name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

std::string describe_exception(const std::exception_ptr& error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace sivo::http
