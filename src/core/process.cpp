// The child-process runner: fork and exec into a new process group, pipes read with poll, group
// kill on time-out or cancel, and a reap on every path.
#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "core/sigpipe_guard.h"
#include "core/spawn_args.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace sivo {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the loop looks at the cancel token when nothing else wakes it.
constexpr std::chrono::milliseconds kTick{20};
// After the child has exited, how long its output is still read while something else (a
// grandchild) keeps the pipes open.
constexpr std::chrono::milliseconds kDrainAfterExit{250};
constexpr size_t kReadChunk = 64 * 1024;

// Every run takes the next number when it starts; runs numbered below the mark end their child
// (end_every_run_for_exit sets the mark past every run started so far).
std::atomic<uint64_t> g_runs_started{0};
std::atomic<uint64_t> g_end_runs_below{0};

bool run_cancelled(const ProcessSpec& spec, uint64_t run_number) {
  return run_number < g_end_runs_below.load() || (spec.cancel && spec.cancel->is_cancelled());
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// A close-on-exec pipe; `nonblock_read` / `nonblock_write` make our end non-blocking (the
// child's end stays blocking, as programs expect).
std::optional<std::pair<UniqueFd, UniqueFd>> make_pipe(bool nonblock_read, bool nonblock_write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd r(fd_above_stdio(fds[0]));
  UniqueFd w(fd_above_stdio(fds[1]));
  if (!r.valid() || !w.valid()) return std::nullopt;
  if (nonblock_read) ::fcntl(r.get(), F_SETFL, ::fcntl(r.get(), F_GETFL) | O_NONBLOCK);
  if (nonblock_write) ::fcntl(w.get(), F_SETFL, ::fcntl(w.get(), F_GETFL) | O_NONBLOCK);
  return std::make_pair(std::move(r), std::move(w));
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// True while some process of the group is running (zombies do not count: they are dead and only
// wait for their parent).
bool group_has_live_members(pid_t pgid) {
  if (::kill(-pgid, 0) == -1 && errno == ESRCH) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;  // cannot tell: assume alive, so the caller escalates
  bool alive = false;
  while (const dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    std::ifstream stat_file(fmt::format("/proc/{}/stat", name));
    std::string line;
    if (!std::getline(stat_file, line)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so parse after the
    // last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

Result<std::filesystem::path> resolve_program(const ProcessSpec& spec) {
  const std::filesystem::path& p = spec.program;
  const std::string label = text::quoted_escaped(p.string());
  if (p.empty()) return fail("could not start \"\": no program given");
  if (p.is_absolute()) return p;
  if (p.has_parent_path()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    if (ec) return fail(fmt::format("could not start {}: {}", label, ec.message()));
    return abs;
  }
  std::optional<std::filesystem::path> found;
  if (auto it = spec.env.find("PATH"); it != spec.env.end())
    found = it->second ? find_program_in(p.string(), *it->second) : std::nullopt;
  else
    found = find_program(p.string());
  if (!found) return fail(fmt::format("could not start {}: not found on PATH", label));
  return *found;
}

// Reads what is available from one output pipe, keeping at most `cap` bytes: the first ones, or
// with `tail` the last ones.
struct OutputPipe {
  UniqueFd fd;
  std::string* buf;
  size_t cap;
  bool* truncated;
  bool tail = false;
  size_t* printed = nullptr;  // every byte read, kept or dropped, counted across both streams

  void read_available() {
    std::array<char, kReadChunk> chunk;
    for (int i = 0; i < 16 && fd.valid(); ++i) {
      const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n > 0 && printed) *printed += static_cast<size_t>(n);
      if (n > 0 && tail) {
        buf->append(chunk.data(), static_cast<size_t>(n));
        // Cut back only once twice the cap has gathered, so each byte moves a bounded number of times.
        if (buf->size() > 2 * cap + kReadChunk) cut_to_tail();
        continue;
      }
      if (n > 0) {
        const size_t room = cap > buf->size() ? cap - buf->size() : 0;
        const size_t keep = std::min(room, static_cast<size_t>(n));
        buf->append(chunk.data(), keep);
        if (keep < static_cast<size_t>(n)) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // end of stream, or an error that will not go away
    }
  }
  void cut_to_tail() {
    if (!tail || buf->size() <= cap) return;
    buf->erase(0, buf->size() - cap);
    *truncated = true;
  }
};

// Feeds the stdin text without ever blocking; closes the pipe when done or when the child stops
// reading.
struct InputPipe {
  UniqueFd fd;
  std::string_view data;
  size_t written = 0;
  bool broken = false;  // the child closed its end (EPIPE)

  void write_available() {
    while (fd.valid() && written < data.size()) {
      const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EPIPE) broken = true;
      fd.reset();
      return;
    }
    fd.reset();
  }
};

void fill_status(ProcessOutcome& outcome, int status) {
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
    outcome.signal = 0;
  } else if (WIFSIGNALED(status)) {
    outcome.exit_code = -1;
    outcome.signal = WTERMSIG(status);
  }
}

// Non-blocking reap; true once the child has been collected.
bool try_reap(pid_t pid, int& status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == -1 && errno == EINTR) continue;
    // r == -1 with ECHILD means someone else reaped it (a SIGCHLD handler set to SIG_IGN): there
    // is nothing left to wait for.
    if (r == -1) {
      status = 0;
      return true;
    }
    return false;
  }
}

void reap_blocking(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) {
      status = 0;
      return;
    }
  }
}

}  // namespace

std::optional<std::filesystem::path> find_program_in(std::string_view name, std::string_view path_value) {
  if (name.empty()) return std::nullopt;
  std::error_code ec;
  if (name.find('/') != std::string_view::npos) {
    auto abs = std::filesystem::absolute(std::filesystem::path(name), ec);
    if (ec || !is_executable_file(abs)) return std::nullopt;
    return abs;
  }
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view dir = path_value.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    auto candidate = std::filesystem::absolute(std::filesystem::path(dir) / std::filesystem::path(name), ec);
    if (!ec && is_executable_file(candidate)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name, const Env& env) {
  return find_program_in(name, env.get("PATH").value_or(""));
}

std::optional<std::filesystem::path> ProgramCache::find(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = found_.find(name); it != found_.end()) return it->second;
  auto path = find_program(name, env_);
  found_.emplace(std::string(name), path);
  return path;
}

void ProgramCache::reset() {
  std::lock_guard lock(mutex_);
  found_.clear();
}

void end_every_run_for_exit() { g_end_runs_below.store(g_runs_started.load()); }

void kill_process_tree(pid_t pgid, std::chrono::milliseconds grace) {
  // -1 would signal every process we may signal and 0 our own group: never valid targets.
  if (pgid <= 1 || pgid == ::getpgrp()) return;
  if (::kill(-pgid, SIGTERM) == -1 && errno == ESRCH) return;
  // A stopped process only acts on SIGTERM once it runs again.
  ::kill(-pgid, SIGCONT);
  const auto deadline = SteadyClock::now() + grace;
  while (SteadyClock::now() < deadline) {
    if (!group_has_live_members(pgid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pgid, SIGKILL);
}

Result<ProcessOutcome> run_process(const ProcessSpec& spec) {
  ProcessOutcome outcome;
  const uint64_t run_number = g_runs_started.fetch_add(1);
  if (run_cancelled(spec, run_number)) {
    outcome.cancelled = true;
    return outcome;
  }

  auto program = resolve_program(spec);
  if (!program) return std::unexpected(program.error());
  const std::string label = text::quoted_escaped(spec.program.string());
  auto cannot_start = [&](std::string_view why) {
    return fail(fmt::format("could not start {}: {}", label, why));
  };

  SpawnArgs spawn_args;
  if (auto built = spawn_args.build(spec.program, spec.args, spec.env, spec.allow_listed_env); !built)
    return cannot_start(built.error().message);

  auto out_pipe = make_pipe(true, false);
  auto err_pipe = make_pipe(true, false);
  std::optional<std::pair<UniqueFd, UniqueFd>> in_pipe;
  if (spec.stdin_text) in_pipe = make_pipe(false, true);
  if (!out_pipe || !err_pipe || (spec.stdin_text && !in_pipe)) return cannot_start(errno_text(errno));

  UniqueFd null_in;
  if (!in_pipe) {
    null_in = UniqueFd(fd_above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!null_in.valid()) return cannot_start(errno_text(errno));
  }
  const std::string dir = spec.working_dir ? spec.working_dir->string() : std::string();
  ForkExecPlan plan;
  plan.program = program->c_str();
  plan.argv = spawn_args.argv();
  plan.envp = spawn_args.envp();
  plan.stdin_fd = in_pipe ? in_pipe->first.get() : null_in.get();
  plan.stdout_fd = out_pipe->second.get();
  plan.stderr_fd = err_pipe->second.get();
  plan.working_dir = spec.working_dir ? dir.c_str() : nullptr;
  // The child dies with the node: a node killed outright takes the child with it instead of
  // leaving it to run to its own end. The kernel ties the signal to the thread that forked, and
  // that thread is this one, which waits here until the child has been reaped.
  plan.parent_death_signal = SIGKILL;

  std::optional<SigpipeGuard> sigpipe_guard;
  if (in_pipe) sigpipe_guard.emplace();

  auto spawned = fork_exec(plan);
  // The child holds its own copies of these ends now; ours would keep the pipes from closing.
  out_pipe->second.reset();
  err_pipe->second.reset();
  if (in_pipe) in_pipe->first.reset();
  if (!spawned) return cannot_start(spawned.error().message);
  const pid_t pid = *spawned;

  size_t printed = 0;
  OutputPipe out{std::move(out_pipe->first), &outcome.out, spec.stdout_cap, &outcome.out_truncated, spec.keep_tail,
                 &printed};
  OutputPipe err{std::move(err_pipe->first), &outcome.err, spec.stderr_cap, &outcome.err_truncated, spec.keep_tail,
                 &printed};
  InputPipe in;
  if (in_pipe) {
    in.fd = std::move(in_pipe->second);
    in.data = *spec.stdin_text;
    in.write_available();
  }

  const auto started = SteadyClock::now();
  std::optional<SteadyClock::time_point> deadline;
  if (spec.time_limit) deadline = started + *spec.time_limit;
  std::optional<SteadyClock::time_point> drain_until;
  bool reaped = false;
  int status = 0;

  for (;;) {
    const auto now = SteadyClock::now();
    if (!reaped && try_reap(pid, status)) {
      reaped = true;
      drain_until = now + kDrainAfterExit;
      in.fd.reset();
    }
    if (!out.fd.valid() && !err.fd.valid() && reaped) break;
    if (reaped && now >= *drain_until) break;
    if (!reaped) {
      if (run_cancelled(spec, run_number)) {
        outcome.cancelled = true;
        break;
      }
      if (deadline && now >= *deadline) {
        outcome.timed_out = true;
        break;
      }
      if (spec.output_budget && printed > *spec.output_budget) {
        outcome.over_budget = true;
        break;
      }
    }

    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    OutputPipe* by_slot[3] = {nullptr, nullptr, nullptr};
    for (OutputPipe* p : {&out, &err}) {
      if (!p->fd.valid()) continue;
      by_slot[count] = p;
      fds[count++] = {p->fd.get(), POLLIN, 0};
    }
    const bool writing = in.fd.valid();
    if (writing) fds[count++] = {in.fd.get(), POLLOUT, 0};

    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);
    // With both outputs closed, only the child's exit is left to notice: look more often.
    if (!out.fd.valid() && !err.fd.valid()) wait = std::chrono::milliseconds(5);
    for (auto limit : {deadline, drain_until}) {
      if (!limit) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now);
      wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
    }
    const int ready = ::poll(fds.data(), count, static_cast<int>(wait.count()));
    if (ready < 0) {
      // Only EINTR is expected; anything else would spin, so pause for a tick and let the
      // time limit and cancel checks above still apply.
      if (errno != EINTR) std::this_thread::sleep_for(kTick);
      continue;
    }
    if (ready == 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (by_slot[i])
        by_slot[i]->read_available();
      else
        in.write_available();
    }
  }

  in.fd.reset();
  if (outcome.cancelled || outcome.timed_out || outcome.over_budget) {
    kill_process_tree(pid, spec.kill_grace);
    // The child may have left the group; it must still die, or the reap below would wait forever.
    ::kill(pid, SIGKILL);
    // Whatever the group wrote before it died is part of the outcome.
    const auto until = SteadyClock::now() + kDrainAfterExit;
    while ((out.fd.valid() || err.fd.valid()) && SteadyClock::now() < until) {
      std::array<pollfd, 2> fds{};
      nfds_t count = 0;
      OutputPipe* by_slot[2] = {nullptr, nullptr};
      for (OutputPipe* p : {&out, &err}) {
        if (!p->fd.valid()) continue;
        by_slot[count] = p;
        fds[count++] = {p->fd.get(), POLLIN, 0};
      }
      if (::poll(fds.data(), count, static_cast<int>(kTick.count())) <= 0) continue;
      for (nfds_t i = 0; i < count; ++i)
        if (fds[i].revents != 0) by_slot[i]->read_available();
    }
  }
  if (!reaped) reap_blocking(pid, status);
  out.cut_to_tail();
  err.cut_to_tail();
  fill_status(outcome, status);
  return outcome;
}

}  // namespace sivo
