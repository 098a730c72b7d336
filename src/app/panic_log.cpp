#include "app/panic_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#include "core/log.h"

namespace sivo::app {
namespace {

// Linux gives an unnamed thread the process's name; remember it to tell the two apart.
char g_process_comm[16] = {0};
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_fatal_reported{false};
std::atomic<int> g_fatal_signal{0};
// How long the report of a fatal signal may take before the process goes down without it: the
// report takes locks and writes to pipes that the failure may have left held or full.
constexpr unsigned kFatalReportSeconds = 2;

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

void append_record(std::string_view message) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  const auto folder = panic_log_folder(ec ? std::filesystem::path() : cwd);
  const auto file = folder / "sivo-panics.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string record = local_timestamp();
  record += ' ';
  record += message;
  record += '\n';
  // One write so that records of panicking threads do not interleave.
  [[maybe_unused]] auto written = ::write(fd, record.data(), record.size());
  ::close(fd);
}

void on_terminate() {
  std::string description;
  if (auto error = std::current_exception()) {
    description = panic_description(error, std::source_location::current());
  } else {
    description = panic_description(std::source_location::current(), "terminate called without an exception");
  }
  g_fatal_reported.store(true);
  report_panic(current_thread_name(), description);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// The fatal signal's report overran its time: the process ends by that signal all the same.
void on_fatal_report_overdue(int) {
  const int sig = g_fatal_signal.load();
  ::signal(sig, SIG_DFL);
  sigset_t fatal;
  sigemptyset(&fatal);
  sigaddset(&fatal, sig);
  pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Arms the alarm that ends the process when the report does not finish in time.
void arm_fatal_report_deadline(int sig) {
  g_fatal_signal.store(sig);
  struct sigaction action {};
  action.sa_handler = on_fatal_report_overdue;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  ::alarm(kFatalReportSeconds);
}

void on_fatal_signal(int sig) {
  // Best effort from a signal handler: the process is going down anyway.
  if (!g_fatal_reported.exchange(true)) {
    arm_fatal_report_deadline(sig);
    std::string payload = std::string("fatal signal ") + signal_name(sig);
    report_panic(current_thread_name(), panic_description("<signal>", payload));
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::string current_thread_name() {
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  char name[16] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "unnamed";
  if (g_process_comm[0] != '\0' && std::strcmp(name, g_process_comm) == 0) return "unnamed";
  return name;
}

std::string panic_description(std::string_view location, std::optional<std::string_view> payload) {
  std::string out = "panicked at ";
  out += location;
  if (payload) {
    out += ":\n";
    out += *payload;
  }
  return out;
}

std::string panic_description(const std::source_location& where, std::optional<std::string_view> payload) {
  const std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                               std::to_string(where.column());
  return panic_description(location, payload);
}

std::string panic_description(std::exception_ptr error, const std::source_location& where) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return panic_description(where, std::string_view(e.what()));
  } catch (const std::string& s) {
    return panic_description(where, std::string_view(s));
  } catch (const char* s) {
    return panic_description(where, std::string_view(s));
  } catch (...) {
    return panic_description(where, std::nullopt);
  }
}

std::string panic_message(std::string_view thread_name, std::string_view description) {
  std::string out = "[PANIC] thread=";
  out += thread_name;
  out += ' ';
  out += description;
  return out;
}

std::filesystem::path panic_log_folder(const std::filesystem::path& cwd) {
  std::error_code ec;
  if (!cwd.empty()) {
    const auto logs = cwd / "logs";
    if (std::filesystem::is_directory(logs, ec)) return logs;
  }
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

void report_panic(std::string_view thread_name, std::string_view description) {
  try {
    const std::string message = panic_message(thread_name, description);
    log::out(message);
    log::err(message);
    append_record(message);
  } catch (...) {
    // The panic report must never raise a second failure.
  }
}

void report_task_panic(std::string_view thread_name, std::string_view message) {
  const std::string name = thread_name.empty() ? current_thread_name() : std::string(thread_name);
  report_panic(name, panic_description("<caught at task entry>", message));
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_getname_np(pthread_self(), g_process_comm, sizeof g_process_comm);
    g_previous_terminate = std::set_terminate(on_terminate);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
      struct sigaction action {};
      action.sa_handler = on_fatal_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESETHAND;
      sigaction(sig, &action, nullptr);
    }
  });
}

}  // namespace sivo::app
