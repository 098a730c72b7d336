#include "mesh/tunnel.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "core/child_process.h"
#include "core/env_table.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"

namespace sivo::mesh {
namespace {

// A probe that hangs must not hold a start for ever.
constexpr auto kProbeLimit = std::chrono::seconds(10);
constexpr std::string_view kWordTrim = "\"'(),;[]{|}";

std::string_view trim_word(std::string_view word) {
  while (!word.empty() && kWordTrim.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kWordTrim.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool names_service_host(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("https://").size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find(':'));
  const std::string host = text::ascii_lower(rest);
  for (const auto suffix : kTunnelHostSuffixes)
    if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
  return false;
}

// The first URL the error reader found, and whether that stream has ended (the child exited or
// closed it): a start waits for either, up to its limit.
struct UrlChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> url;
  bool ended = false;
};

// Reads `fd` line by line until it ends; each line that is valid UTF-8 (a trailing CR removed)
// goes to `on_line`.
template <class OnLine>
void read_lines(UniqueFd fd, OnLine on_line) {
  std::string pending;
  char buffer[4096];
  const auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (text::is_valid_utf8(line)) on_line(line);
  };
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      deliver(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) deliver(std::move(pending));
}

}  // namespace

struct TunnelState::Child {
  std::unique_ptr<ChildProcess> process;
  std::shared_ptr<UrlChannel> channel;
  // Joined after the child's group is killed: its pipes close then and the readers end.
  std::jthread out_reader, err_reader;

  ~Child() {
    if (process) process->kill_and_wait();
  }
};

std::optional<std::string> tunnel_url_in_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    size_t end = i;
    while (end < line.size() && !is_blank(line[end])) ++end;
    const std::string_view word = trim_word(line.substr(i, end - i));
    if (word.starts_with("https://") && names_service_host(word)) {
      std::string url(word);
      while (!url.empty() && url.back() == '/') url.pop_back();
      return url;
    }
    i = end;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> default_tunnel_programs(const Env& env) {
  std::vector<std::filesystem::path> programs;
  if (auto on_path = find_program("cloudflared", env)) programs.push_back(*on_path);
  programs.emplace_back("/usr/local/bin/cloudflared");
  programs.emplace_back("/usr/bin/cloudflared");
  return programs;
}

TunnelOptions tunnel_options_from_env(const Env& env) {
  TunnelOptions options;
  options.programs = default_tunnel_programs(env);
  options.url_wait = env::milliseconds(env, "SIVO_TUNNEL_URL_WAIT_MS");
  return options;
}

TunnelState::TunnelState(TunnelOptions options) : options_(std::move(options)) {}

TunnelState::~TunnelState() { stop_tunnel_process(*this); }

Result<std::string> start_cloudflared_tunnel(TunnelState& state, uint16_t origin_port) {
  std::lock_guard starting(state.start_mutex_);
  stop_tunnel_process(state);

  std::optional<std::filesystem::path> program;
  for (const auto& candidate : state.options_.programs) {
    ProcessSpec probe;
    probe.program = candidate;
    probe.args = {"--version"};
    probe.allow_listed_env = true;
    probe.time_limit = kProbeLimit;
    if (run_process(probe)) {
      program = candidate;
      break;
    }
  }
  if (!program) return fail("cloudflared not found. Install: " + std::string(kTunnelDownloadPage));

  ChildSpec spec;
  spec.program = *program;
  spec.args = {"tunnel", "--url", "http://127.0.0.1:" + std::to_string(origin_port)};
  spec.allow_listed_env = true;
  spec.pipe_stdio = true;
  spec.parent_death_signal = SIGTERM;
  auto spawned = state.spawner_.spawn(spec);
  if (!spawned) return fail("Failed to start tunnel: " + spawned.error().message);

  auto child = std::make_unique<TunnelState::Child>();
  child->process = std::move(*spawned);
  child->channel = std::make_shared<UrlChannel>();
  child->process->take_stdin().reset();
  child->out_reader = std::jthread([fd = child->process->take_stdout()]() mutable {
    read_lines(std::move(fd), [](const std::string& line) { log::out("[Tunnel stdout] " + line); });
  });
  child->err_reader = std::jthread([fd = child->process->take_stderr(), channel = child->channel]() mutable {
    read_lines(std::move(fd), [&channel](const std::string& line) {
      if (auto url = tunnel_url_in_line(line)) {
        std::lock_guard lock(channel->mutex);
        if (!channel->url) channel->url = std::move(*url);
        channel->changed.notify_all();
      }
      log::out("[Tunnel] " + line);
    });
    std::lock_guard lock(channel->mutex);
    channel->ended = true;
    channel->changed.notify_all();
  });
  const std::shared_ptr<UrlChannel> channel = child->channel;
  {
    std::lock_guard lock(state.child_mutex_);
    state.child_ = std::move(child);
  }

  std::optional<std::string> url;
  {
    std::unique_lock lock(channel->mutex);
    channel->changed.wait_for(lock, state.options_.url_wait, [&] { return channel->url || channel->ended; });
    url = channel->url;
  }
  if (!url) return fail(std::string(kTunnelNoUrlError));
  {
    // Recorded only for the child that printed it: a stop that came meanwhile leaves no URL.
    std::lock_guard lock(state.child_mutex_);
    if (!state.child_ || state.child_->channel != channel) return fail(std::string(kTunnelNoUrlError));
    std::lock_guard url_lock(state.url_mutex_);
    state.url_ = *url;
  }
  log::out("[Tunnel] Public URL: " + *url);
  return *url;
}

void stop_tunnel_process(TunnelState& state) {
  std::unique_ptr<TunnelState::Child> child;
  {
    std::lock_guard lock(state.child_mutex_);
    child = std::move(state.child_);
  }
  // Killed, reaped and its readers joined outside the lock: a status read never waits on them.
  child.reset();
  std::lock_guard lock(state.url_mutex_);
  state.url_.reset();
}

bool tunnel_is_running(TunnelState& state) {
  std::unique_ptr<TunnelState::Child> ended;
  {
    std::lock_guard lock(state.child_mutex_);
    if (!state.child_) return false;
    if (!state.child_->process->try_wait()) return true;
    ended = std::move(state.child_);
    std::lock_guard url_lock(state.url_mutex_);
    state.url_.reset();
  }
  return false;
}

std::optional<std::string> current_tunnel_url(TunnelState& state) {
  if (!tunnel_is_running(state)) return std::nullopt;
  std::lock_guard lock(state.url_mutex_);
  return state.url_;
}

}  // namespace sivo::mesh
