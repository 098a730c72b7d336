// PanicReporter: where an exception that escaped a thread, a task or a request handler is
// reported. The app installs one that writes its panic log; the default writes a log line.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace sivo::http {

using PanicReporter = std::function<void(std::string_view thread_name, std::string_view message)>;

// Writes "[PANIC] thread=<name> <message>" to standard error.
void default_panic_report(std::string_view thread_name, std::string_view message);

// The calling thread's name as the system knows it ("" when unknown).
std::string current_thread_name();

// The text of the exception being handled (call inside a catch block or with a captured pointer).
std::string describe_exception(const std::exception_ptr& error);

}  // namespace sivo::http
