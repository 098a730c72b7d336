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
// Anything else on a lane port is left running.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
};

// Why the node may not signal the process as its engine on the port; none when it may (all the
// rules above hold).
std::optional<std::string> why_not_ours(const ProcessEntry& p, uint16_t port, const EngineOwner& owner);

// The processes of the snapshot that are the node's own engines on the port.
std::vector<pid_t> own_engines_on_port(const std::vector<ProcessEntry>& table, uint16_t port,
                                       const EngineOwner& owner);

// At start: a lane port on which a llama-server listens that is not this node's (another node's
// engine, another user's, another container's) is left to it, and the lane takes a free loopback
// port instead; the operator port follows the main port when they are one. One log line per move
// says why. A port held by anything else stays (the node may use a server there as its lane), and
// so does one whose engine serves without a key, or an operator port named external.
LanePorts move_lane_ports_off_foreign_engines(LanePorts ports, const EngineOwner& owner);

}  // namespace sivo::lanes
