// Which engine processes a node may signal: only those it started itself. Lane ports are plain
// numbers that two nodes can share (two users, two containers sharing a PID namespace, tests
// side by side), so an engine's name and its "--port" argument say nothing about whose it is.
// A process counts as the node's own only when all of these hold:
//  - the node's record of the engines it started holds its pid with the same start time (a file
//    per child under the data folder, written at spawn, so it outlives a crashed run and a reused
//    pid never matches);
//  - it is the node's engine build on the port, and its command line names a file inside the
//    node's data folder (every lane launch puts one there: its log, key file or slot folder);
//  - it runs as the node's own user;
//  - it is in the node's network namespace (its loopback port is the one the node sees).
// Anything else on a lane port is left running, and is never the node's lane: the node talks only
// to an engine it started or one the owner named (SIVO_EXTERNAL_ENGINE_URLS).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_ports.h"
#include "lanes/proc_table.h"

namespace sivo::lanes {

// The process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat).
std::optional<uint64_t> process_start_ticks(pid_t pid, const std::filesystem::path& proc = "/proc");
// The user that owns /proc/<pid> (the process's effective user).
std::optional<uid_t> process_owner(pid_t pid, const std::filesystem::path& proc = "/proc");
// The inode of the process's network namespace (/proc/<pid>/ns/net); none when it cannot be read.
std::optional<uint64_t> process_net_namespace(pid_t pid, const std::filesystem::path& proc = "/proc");

// The record of the engine processes a node started: `<data>/lanes/started/<pid>`, each holding
// the process's start time.
class StartedEngineRecord {
 public:
  explicit StartedEngineRecord(const std::filesystem::path& data_dir,
                               std::filesystem::path proc = "/proc");
  const std::filesystem::path& folder() const { return folder_; }
  // Records a child just started; entries whose process is gone or whose pid now names another
  // process are dropped on the way.
  void note(pid_t pid) const;
  // True when the pid is recorded and still names the process that was recorded.
  bool holds(pid_t pid) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path proc_;
};

// Why the process is not a child this node started and may signal: not in its record (pid and
// start time), another user's, or in another network namespace; none when it is. For a child
// whose command line carries no path of the node's (the media runtime), this is the whole rule.
std::optional<std::string> why_not_our_child(pid_t pid, const StartedEngineRecord& record,
                                             const std::filesystem::path& proc = "/proc");

// What the rules compare a process with: the node's engine executable, data folder and record.
struct EngineOwner {
  std::filesystem::path engine;
  std::filesystem::path data_dir;
  std::filesystem::path proc = "/proc";
  // The operator lane is an engine someone else runs (SIVO_OPERATOR_LANE_EXTERNAL).
  bool operator_lane_external = false;
  // The lane ports of the engines the owner named (SIVO_EXTERNAL_ENGINE_URLS).
  std::vector<uint16_t> owner_named_ports;
};

// The loopback ports of SIVO_EXTERNAL_ENGINE_URLS: each comma-separated entry, trimmed and
// without trailing slashes, that reads "http://127.0.0.1:<port>"; other entries name nothing.
std::vector<uint16_t> owner_named_engine_ports(const Env& env);

// True when the owner named the engine on the port: one of `owner_named_ports`, or the operator
// port of an operator lane named external.
bool owner_named_engine_port(const EngineOwner& owner, uint16_t port, uint16_t operator_port);

// Why the node may not signal the process as its engine on the port; none when it may (all the
// rules above hold).
std::optional<std::string> why_not_ours(const ProcessEntry& p, uint16_t port, const EngineOwner& owner);

// The processes of the snapshot that are the node's own engines on the port.
std::vector<pid_t> own_engines_on_port(const std::vector<ProcessEntry>& table, uint16_t port,
                                       const EngineOwner& owner);

// Why what listens on the lane port at start is a stranger's: any listener but an engine this
// node started (by its record: an earlier run's, which the start-up then ends), whatever program
// it runs and whether or not it demands a key; a listening socket whose process this node cannot
// see counts too. None when nothing listens there or only the node's own engines do.
std::optional<std::string> stranger_on_port_at_start(uint16_t port, const EngineOwner& owner);

// At start: a lane port a stranger holds (stranger_on_port_at_start) is left to it, and the lane
// takes a free loopback port instead; the operator port follows the main port when they are one.
// One log line per move says why. A port whose engine the owner named stays, and so does an
// operator port named external. `refused` (when given) gets the ports that had to stay with a
// stranger because no free port was found, with the reason, so that nothing is sent there.
LanePorts move_lane_ports_off_foreign_engines(LanePorts ports, const EngineOwner& owner,
                                              LaneApiKeys* refused = nullptr);

}  // namespace sivo::lanes
