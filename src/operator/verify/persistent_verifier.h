// The long-lived verifier: one Node process for the whole node that keeps one Chromium open and
// answers render requests as JSON lines ({"kind": "render", "path", "expect_canvas"} in, the
// render reply out), so a render check costs a fresh context instead of a browser launch. The
// slot is one mutex around the running service, held across a whole exchange (start when needed,
// write, read): one request in flight at a time. A write or read failure, a time-out, the end of
// the output or a cancel drops the service: its process group is killed with every process still
// naming its folder (the browser), and the next call starts a fresh one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/child_process.h"
#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "operator/verify/browser_probe.h"

namespace sivo::operator_::verify {

inline constexpr std::chrono::seconds kVerifierReadyLimit{20};
inline constexpr std::chrono::seconds kVerifierReplyLimit{35};

// SIVO_DISABLE_PERSISTENT_VERIFIER is "1" or "true" in any case (not trimmed).
bool persistent_verifier_disabled(const Env& env);
// Writes every byte to the descriptor of a service's pipe, again after an interruption, with
// SIGPIPE held off (a service that died answers EPIPE, not a signal); false when a write fails.
bool write_all_to_service(int fd, std::string_view bytes);

class PersistentVerifier {
 public:
  PersistentVerifier(BrowserProbes& probes, const Env& env) : probes_(probes), env_(env) {}
  ~PersistentVerifier();
  PersistentVerifier(const PersistentVerifier&) = delete;
  PersistentVerifier& operator=(const PersistentVerifier&) = delete;

  // The service's reply, or the error text ("persistent verifier disabled", "... unavailable",
  // "... timed out", "... exited", "... returned invalid JSON: ...", "... cancelled" and the
  // start failures). Blocking: call it from blocking work.
  Result<nlohmann::json> call(const nlohmann::json& request,
                              const std::shared_ptr<CancelToken>& cancel = nullptr);
  // The service's process id while one runs.
  std::optional<pid_t> service_pid();
  // Ends a running service: it is asked to stop ({"kind":"shutdown"}), given up to `wait` to exit,
  // then released (whatever still runs of it is killed); the next call starts a fresh one. False
  // when none ran. Blocking.
  bool shutdown(std::chrono::milliseconds wait = std::chrono::seconds(2));

 private:
  struct Service {
    std::unique_ptr<ChildProcess> child;
    UniqueFd in, out;
    std::string pending;  // bytes read past the last full line
    std::filesystem::path folder;
  };
  enum class ReadEnd { line, eof, error, timed_out, cancelled };
  Result<void> start(std::unique_lock<std::mutex>& held, const std::shared_ptr<CancelToken>& cancel);
  void drop(std::unique_lock<std::mutex>& held);
  ReadEnd read_line(std::unique_lock<std::mutex>& held, std::chrono::milliseconds limit,
                    const std::shared_ptr<CancelToken>& cancel, std::string& line);

  BrowserProbes& probes_;
  const Env& env_;
  std::mutex mutex_;
  std::optional<Service> service_;
};

}  // namespace sivo::operator_::verify
