#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_ownership.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_readiness.h"
#include "lanes/lane_supervisor.h"
#include "lanes/proc_table.h"

// The lane supervisor's hold on its ports: reclaiming a port from an engine it adopted, stopping
// the engines an earlier run left, and adopting or clearing an engine found on a lane port.

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True once the process is gone or only waits for its parent to collect it.
bool process_gone(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
         line[close + 2] == 'X';
}

// SIGTERM to the process (its whole group when it leads one), SIGKILL after `grace`, then waits
// until it is gone; collects it when it happens to be our child.
void end_process_and_wait(pid_t pid, std::chrono::milliseconds grace) {
  const pid_t target = ::getpgid(pid) == pid ? -pid : pid;
  ::kill(target, SIGTERM);
  ::kill(target, SIGCONT);
  // A real process ending: looks 20 ms apart until `limit` has been slept.
  auto wait_gone = [&](std::chrono::milliseconds limit) {
    for (int64_t looks = 0; !process_gone(pid); ++looks) {
      if (looks * 20ms >= limit) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  if (!wait_gone(grace)) {
    ::kill(target, SIGKILL);
    wait_gone(5s);
  }
  ::waitpid(pid, nullptr, WNOHANG);
}

}  // namespace

size_t LaneSupervisor::reclaim_lane_port(uint16_t port) {
  record_lane_loss(port, "the app killed the process on this port", now_ms(), runtime_->readiness);
  const EngineOwner owner = engine_owner();
  const auto table = process_table_snapshot();
  size_t count = 0;
  for (pid_t pid : pids_listening_on(port)) {
    auto it = std::find_if(table.begin(), table.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    if (it == table.end() || !is_lane_engine_on_port(*it, port)) continue;
    // Only an engine this node started: another node's, user's or container's is left alone.
    if (auto why = why_not_ours(*it, port, owner)) {
      log::out(
          fmt::format("[Sivo] leaving the llama-server on port {} (pid {}) running: {}", port, pid, *why));
      continue;
    }
    // Our engines run in a process group of their own: the whole tree goes.
    const bool group = ::getpgid(pid) == pid;
    if (::kill(group ? -pid : pid, SIGKILL) == 0) {
      log::out(fmt::format("[Sivo] reclaimed adopted llama lane on port {} (pid {})", port, pid));
      ++count;
    }
  }
  return count;
}

StaleEngineSweep LaneSupervisor::stop_stale_engines(uint16_t port, std::chrono::milliseconds grace) {
  return stop_stale_engines_in(port, grace, process_table_snapshot());
}

StaleEngineSweep LaneSupervisor::stop_stale_engines_in(uint16_t port, std::chrono::milliseconds grace,
                                                       const std::vector<ProcessEntry>& table) {
  StaleEngineSweep sweep;
  std::vector<pid_t> children;
  {
    std::lock_guard lock(lanes_mutex_);
    for (const auto& l : lanes_)
      if (l.child) children.push_back(l.child->pid());
  }
  auto ours_now = [&](pid_t pid) {
    return std::find(children.begin(), children.end(), pid) != children.end();
  };
  const EngineOwner owner = engine_owner();
  for (const auto& p : table) {
    if (ours_now(p.pid) || !is_lane_engine_on_port(p, port) || why_not_ours(p, port, owner)) continue;
    end_process_and_wait(p.pid, grace);
    log::out(fmt::format("[Sivo] stopped a llama-server that an earlier run left on port {} (pid {})", port,
                         p.pid));
    sweep.stopped.push_back(p.pid);
  }
  for (pid_t pid : pids_listening_on(port)) {
    if (ours_now(pid) || std::find(sweep.stopped.begin(), sweep.stopped.end(), pid) != sweep.stopped.end())
      continue;
    auto it = std::find_if(table.begin(), table.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    // A llama-server is still handled by the adoption rules of the launch.
    if (it != table.end() && is_lane_engine_on_port(*it, port)) continue;
    log::out(
        fmt::format("[Sivo] lane port {} is busy: pid {} ({}) listens there and is not an engine of ours; "
                    "leaving it running",
                    port, pid, it == table.end() ? std::string("unknown") : it->name));
    sweep.busy.push_back(pid);
  }
  return sweep;
}

void LaneSupervisor::reclaim_stale_engines_at_start(const std::vector<uint16_t>& ports) {
  // A port a fresh socket binds to has no engine on it: the socket tables (large on a busy
  // machine, milliseconds to read) are read only for a port where that is in doubt.
  std::vector<uint16_t> doubtful;
  for (const uint16_t port : ports)
    if (!loopback_port_surely_free(port)) doubtful.push_back(port);
  if (doubtful.empty()) return;
  const std::vector<uint16_t> busy = listening_ports_among(doubtful);
  if (busy.empty()) return;
  const std::vector<ProcessEntry> table = process_table_snapshot();
  bool main_stopped = false;
  for (uint16_t port : busy)
    if (!stop_stale_engines_in(port, kStaleEngineGrace, table).stopped.empty() && port == config_.main_port)
      main_stopped = true;
  if (main_stopped) request_llama_restart(config_.main_port, "an engine left by an earlier run was stopped");
}

size_t LaneSupervisor::adopt_or_clear_lane_port(uint16_t port, const std::optional<std::string>& wanted) {
  const fs::path ours = engine_path();
  if (probe_lane_health(runtime_->api_keys, port)) {
    // An engine that is not this node's is neither used nor ended: the launch then says the port
    // is held.
    if (auto held = engine_not_ours_on(port)) {
      log::out(fmt::format("[Sivo] llama-server on port {} is not this node's ({}); leaving it running", port,
                           *held));
      return 0;
    }
    if (stranger_on_lane_port(port)) return 0;
    const auto foreign = find_foreign_lane_processes(process_table_snapshot(), port, ours);
    const auto have = probe_lane_model(runtime_->api_keys, port);
    bool fits = true;
    if (wanted && have && text::ascii_lower(*wanted) != text::ascii_lower(*have)) {
      log::out(fmt::format(
          "[Sivo] llama-server on port {} is healthy but has '{}' loaded, not the requested '{}' — "
          "replacing it",
          port, *have, *wanted));
      fits = false;
    }
    if (fits && foreign.empty()) {
      if (probe_lane_generation(port, 30s) && !lane_log_shows_accelerator_failure(port)) {
        log::out(fmt::format("[Sivo] llama-server on port {} is already healthy — adopting (skipping kill)",
                             port));
        return 0;
      }
      log::out(fmt::format(
          "[Sivo] llama-server on port {} answered /health but failed generation; killing before relaunch",
          port));
    }
    if (!foreign.empty())
      log::out(fmt::format(
          "[Sivo] llama-server on port {} is healthy but runs a FOREIGN/stale binary (pids [{}]) — "
          "replacing it with the current sidecar",
          port, fmt::join(foreign, ", ")));
  }
  size_t ended = 0;
  for (pid_t pid : own_engines_on_port(process_table_snapshot(), port, engine_owner())) {
    // Our own children are ended through their handle so they are reaped.
    bool ours_child = false;
    {
      std::lock_guard lock(lanes_mutex_);
      for (auto& l : lanes_)
        if (l.child && l.child->pid() == pid) {
          l.child->kill_and_wait();
          l.child.reset();
          ours_child = true;
        }
    }
    if (ours_child || ::kill(::getpgid(pid) == pid ? -pid : pid, SIGKILL) == 0) ++ended;
  }
  return ended;
}

bool LaneSupervisor::wait_for_lane_port_quiet(uint16_t port, std::chrono::seconds limit) {
  const auto deadline = config_.clock->steady_now() + limit;
  for (;;) {
    if (config_.clock->steady_now() >= deadline) return false;
    if (!probe_lane_health(runtime_->api_keys, port)) return true;
    config_.clock->sleep_for(400ms);
  }
}

}  // namespace sivo::lanes
