// The panic log. A panic is an exception that escapes a thread or task, or a fatal signal.
// Each one is written to standard output and standard error and appended as one record to
// "sivo-panics.log" in the "logs" folder under the working directory (when that folder exists;
// it is never created) or else in the system's temporary folder.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace sivo::app {

// The name the current thread was started with; "main" for the process's main thread and
// "unnamed" for a thread that was never given a name.
std::string current_thread_name();

// "panicked at FILE:LINE:COL", plus ":\n" and the payload when the payload is a text.
std::string panic_description(std::string_view location, std::optional<std::string_view> payload);
std::string panic_description(const std::source_location& where, std::optional<std::string_view> payload);
// The description of an exception caught at `where`.
std::string panic_description(std::exception_ptr error, const std::source_location& where);

// "[PANIC] thread=NAME DESCRIPTION"
std::string panic_message(std::string_view thread_name, std::string_view description);

// The folder the record goes to: `cwd`/logs when that is an existing directory, else the
// temporary folder.
std::filesystem::path panic_log_folder(const std::filesystem::path& cwd);

// Writes the message to stdout and stderr and appends the time-stamped record. Never throws.
void report_panic(std::string_view thread_name, std::string_view description);

// Reporter for exceptions caught at a thread or task entry that goes on running: the thread name
// as the transport saw it (empty: looked up here) and the exception's text as the payload. The
// throw site is not known there, so the location reads "<caught at task entry>".
void report_task_panic(std::string_view thread_name, std::string_view message);

// Installs the process-wide hooks once: the terminate handler (an exception escaping a plain
// thread) and the fatal-signal handlers. Each records the panic and then hands over to what was
// installed before it (the default report and abort).
void install_panic_hook();

}  // namespace sivo::app
