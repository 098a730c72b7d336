// Whether an engine found answering on a lane port may be the node's lane. The node talks only to
// an engine it started or one the owner named: lane ports are plain loopback numbers anyone on
// the machine may bind, and an engine there that answers /health says nothing about whose it is.
// The verdict is made once, when a lane is adopted or comes back, and kept in the node's lane
// keys, so no request pays for a look at the socket tables.
#include <fmt/format.h>

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "lanes/engine_ownership.h"
#include "lanes/lane_supervisor.h"
#include "lanes/loopback_socket.h"
#include "lanes/proc_table.h"

namespace sivo::lanes {
namespace {

using namespace std::chrono_literals;

// The status code of GET `path` on the loopback port, sent with `key` (none when empty).
std::optional<int> lane_get_status(uint16_t port, std::string_view path, std::string_view key) {
  auto sock = LoopbackSocket::connect(port, 1000ms);
  if (!sock) return std::nullopt;
  sock->set_read_timeout(3000ms);
  sock->set_write_timeout(1000ms);
  if (!sock->write_all(probe_request("GET", path, "HTTP/1.1", port, key, "Connection: close\r\n")))
    return std::nullopt;
  std::string head;
  while (head.size() < 12) {
    auto got = sock->read_some(64);
    if (!got || got->empty()) break;
    head += *got;
  }
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) return std::nullopt;
  int code = 0;
  for (char c : std::string_view(head).substr(9, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  return code;
}

// True when the engine on the port holds `key`: it refuses a call without it and serves one with
// it. Only an engine this node gave the key to can (a fresh 256-bit key per launch).
bool engine_demands_key(uint16_t port, const std::string& key) {
  if (key.empty()) return false;
  const auto without = lane_get_status(port, "/v1/models", "");
  if (!without || (*without != 401 && *without != 403)) return false;
  const auto with = lane_get_status(port, "/v1/models", key);
  return with && *with == 200;
}

// Who listens on the port, for the log and the lane's status.
std::string describe_listeners(uint16_t port) {
  const std::vector<pid_t> pids = pids_listening_on(port);
  if (pids.empty()) return "the process listening there cannot be seen from this node";
  const pid_t pid = pids.front();
  const std::string name(text::trim(read_whole_file(fmt::format("/proc/{}/comm", pid)).value_or("unknown")));
  return fmt::format("pid {} ({}) listens there and this node did not start it", pid, name);
}

}  // namespace

std::optional<std::string> LaneSupervisor::stranger_on_lane_port(uint16_t port) {
  LaneApiKeys& keys = runtime_->api_keys;
  if (port == 0 || owner_named_engine_port(engine_owner(), port, runtime_->ports.operator_lane)) {
    keys.lift_refusal(port);
    return std::nullopt;
  }
  const std::vector<uint64_t> listening = listening_socket_inodes(port);
  if (listening.empty()) {
    keys.lift_refusal(port);
    return std::nullopt;
  }
  // The sockets of the engines this node holds on the port; every listening one must be among them.
  std::vector<uint64_t> ours;
  {
    std::lock_guard lock(lanes_mutex_);
    for (const auto& l : lanes_)
      if (l.port == port && l.child)
        for (const uint64_t inode : socket_inodes_of(l.child->pid())) ours.push_back(inode);
  }
  const bool held = std::all_of(listening.begin(), listening.end(), [&](uint64_t inode) {
    return std::find(ours.begin(), ours.end(), inode) != ours.end();
  });
  if (held || engine_demands_key(port, keys.key(port))) {
    keys.lift_refusal(port);
    return std::nullopt;
  }
  const std::string why = fmt::format("lane port {} is held by an engine that is not this node's ({})", port,
                                      describe_listeners(port));
  if (keys.refusal(port) != why)
    log::out(fmt::format("[Sivo] {}; the node sends it nothing and leaves it running", why));
  keys.refuse(port, why);
  runtime_->readiness.update(port, [&](LaneReadinessRecord& rec) {
    rec.measurement.reset();
    rec.launch_started_ms.reset();
    rec.engine_instance.reset();
    rec.last_loss = why;
    rec.last_loss_at_ms = now_ms();
  });
  return why;
}

}  // namespace sivo::lanes
