#include "operator/verify/persistent_verifier.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/env_table.h"
#include "core/json.h"
#include "core/sigpipe_guard.h"
#include "core/text.h"
#include "sivo_operator_verify_embedded.h"

namespace sivo::operator_::verify {
namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

bool persistent_verifier_disabled(const Env& env) { return env::on(env, "SIVO_DISABLE_PERSISTENT_VERIFIER"); }

PersistentVerifier::~PersistentVerifier() {
  std::unique_lock held(mutex_);
  drop(held);
}

std::optional<pid_t> PersistentVerifier::service_pid() {
  std::lock_guard lock(mutex_);
  if (!service_) return std::nullopt;
  return service_->child->pid();
}

bool PersistentVerifier::shutdown(std::chrono::milliseconds wait) {
  std::unique_lock held(mutex_);
  if (!service_) return false;
  // A service that cannot take the line is released all the same.
  (void)write_all_to_service(service_->in.get(), "{\"kind\":\"shutdown\"}\n");
  service_->in.reset();
  const auto deadline = SteadyClock::now() + wait;
  while (!service_->child->try_wait() && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  drop(held);
  return true;
}

void PersistentVerifier::drop(std::unique_lock<std::mutex>& held) {
  (void)held;
  if (!service_) return;
  service_->in.reset();
  service_->child->kill_and_wait(std::chrono::milliseconds(500));
  kill_processes_mentioning(service_->folder.string());
  std::error_code ec;
  std::filesystem::remove_all(service_->folder, ec);
  service_.reset();
}

PersistentVerifier::ReadEnd PersistentVerifier::read_line(std::unique_lock<std::mutex>& held,
                                                          std::chrono::milliseconds limit,
                                                          const std::shared_ptr<CancelToken>& cancel,
                                                          std::string& line) {
  (void)held;
  const auto deadline = SteadyClock::now() + limit;
  while (true) {
    const size_t eol = service_->pending.find('\n');
    if (eol != std::string::npos) {
      line = service_->pending.substr(0, eol);
      service_->pending.erase(0, eol + 1);
      return ReadEnd::line;
    }
    if (cancel && cancel->is_cancelled()) return ReadEnd::cancelled;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return ReadEnd::timed_out;
    pollfd p{service_->out.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (ready < 0 && errno != EINTR) return ReadEnd::error;
    if (ready <= 0) continue;
    char buf[8192];
    const ssize_t n = ::read(service_->out.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ReadEnd::error;
    if (n == 0) return ReadEnd::eof;
    service_->pending.append(buf, static_cast<size_t>(n));
  }
}

Result<void> PersistentVerifier::start(std::unique_lock<std::mutex>& held,
                                       const std::shared_ptr<CancelToken>& cancel) {
  auto staged = probes_.stage("sivo_persistent_verifier.mjs", operator_verify_resources::render_verify_mjs());
  if (!staged) return fail("could not write verifier service script: " + staged.error().message);
  ChildSpec spec;
  spec.program = probes_.config().node;
  spec.args = {staged->script.string(), "--serve"};
  spec.working_dir = staged->folder;
  spec.allow_listed_env = true;
  spec.env = probes_.child_environment(staged->folder);
  spec.pipe_stdio = true;
  spec.file_mode_mask = 077;
  auto child = ChildProcess::spawn(spec);
  if (!child) {
    std::error_code ec;
    std::filesystem::remove_all(staged->folder, ec);
    return fail("could not start verifier service: " + child.error().message);
  }
  Service service;
  service.child = std::move(*child);
  service.in = service.child->take_stdin();
  service.out = service.child->take_stdout();
  service.child->take_stderr().reset();
  service.folder = staged->folder;
  service_ = std::move(service);
  std::string line;
  const auto end = read_line(held, kVerifierReadyLimit, cancel, line);
  std::string error;
  if (end == ReadEnd::eof) error = "persistent verifier exited before ready";
  if (end == ReadEnd::error)
    error = std::string("persistent verifier ready read failed: ") + std::strerror(errno);
  if (end == ReadEnd::timed_out) error = "persistent verifier ready timed out";
  if (end == ReadEnd::cancelled) error = "persistent verifier cancelled";
  if (end == ReadEnd::line) {
    auto ready = parse_json(line);
    if (!ready) {
      error = "persistent verifier ready JSON invalid: " + ready.error().message;
    } else if (!(ready->is_object() && ready->contains("ready") && (*ready)["ready"].is_boolean() &&
                 (*ready)["ready"].get<bool>())) {
      error = ready->is_object() && ready->contains("error") && (*ready)["error"].is_string()
                  ? (*ready)["error"].get<std::string>()
                  : "persistent verifier not ready";
    }
  }
  if (!error.empty()) {
    drop(held);
    return fail(error);
  }
  return {};
}

Result<nlohmann::json> PersistentVerifier::call(const nlohmann::json& request,
                                                const std::shared_ptr<CancelToken>& cancel) {
  if (persistent_verifier_disabled(env_)) return fail("persistent verifier disabled");
  // One browser among the probes at once: the service's browser takes a permit for each exchange.
  auto permit = probes_.take_permit(cancel);
  if (!permit) return fail("persistent verifier cancelled");
  std::unique_lock held(mutex_);
  if (!service_) {
    if (auto started = start(held, cancel); !started) return fail(started.error().message);
  }
  if (!service_) return fail("persistent verifier unavailable");
  if (!write_all_to_service(service_->in.get(), dump_json(request) + "\n")) {
    const std::string why = std::strerror(errno);
    drop(held);
    return fail("persistent verifier write failed: " + why);
  }
  std::string line;
  switch (read_line(held, kVerifierReplyLimit, cancel, line)) {
    case ReadEnd::line:
      break;
    case ReadEnd::eof:
      drop(held);
      return fail("persistent verifier exited");
    case ReadEnd::error: {
      const std::string why = std::strerror(errno);
      drop(held);
      return fail("persistent verifier read failed: " + why);
    }
    case ReadEnd::timed_out:
      drop(held);
      return fail("persistent verifier timed out");
    case ReadEnd::cancelled:
      // The browser is mid-check: the whole service goes, so nothing of the request runs on.
      drop(held);
      return fail("persistent verifier cancelled");
  }
  auto reply = parse_json(line);
  if (!reply) return fail("persistent verifier returned invalid JSON: " + reply.error().message);
  return *reply;
}

bool write_all_to_service(int fd, std::string_view bytes) {
  const SigpipeGuard no_sigpipe;  // a service that died answers EPIPE, not a signal
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace sivo::operator_::verify
