// The Linux process table as the lane port clean-up needs it: which processes listen on a TCP
// port (/proc/net/tcp{,6} socket inodes matched against /proc/<pid>/fd), each process's name,
// executable path and arguments, and the two filters that tell our own engine from a foreign one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::lanes {

struct ProcessEntry {
  pid_t pid = 0;
  std::string name;                          // /proc/<pid>/comm
  std::optional<std::filesystem::path> exe;  // unknown when it cannot be read
  std::vector<std::string> args;             // argv without argv[0]
};

std::vector<ProcessEntry> process_table_snapshot(const std::filesystem::path& proc = "/proc");
// Socket inodes in state LISTEN on the port from /proc/net/tcp-format text.
std::vector<uint64_t> listening_inodes(std::string_view proc_net_tcp, uint16_t port);
// The inodes of the sockets in state LISTEN on the port, from /proc/net/tcp and tcp6.
std::vector<uint64_t> listening_socket_inodes(uint16_t port, const std::filesystem::path& proc = "/proc");
// The socket inodes the process holds open (its /proc/<pid>/fd links "socket:[<inode>]"): a look
// at one process, where pids_listening_on looks at every process of the machine.
std::vector<uint64_t> socket_inodes_of(pid_t pid, const std::filesystem::path& proc = "/proc");
// Processes holding a listening socket on the port, ascending pid.
std::vector<pid_t> pids_listening_on(uint16_t port, const std::filesystem::path& proc = "/proc");
// The ports of `ports` that some socket listens on, in their order, from one read of each socket
// table: what is free needs no look at the processes.
std::vector<uint16_t> listening_ports_among(const std::vector<uint16_t>& ports,
                                            const std::filesystem::path& proc = "/proc");

// True when nothing can be listening on the port on loopback: a fresh socket binds to it on
// 127.0.0.1 and, where the machine has IPv6, on ::1 (a socket on the wildcard address blocks
// those binds too). A false answer is only a doubt (a closing connection also blocks a bind):
// the socket tables then decide.
bool loopback_port_surely_free(uint16_t port);

// Name (or executable name) holds "llama-server".
bool is_llama_server(const ProcessEntry& p);
// ...and the arguments carry "--port" and the port (or "--port=<port>").
bool is_lane_engine_on_port(const ProcessEntry& p, uint16_t port);
// ...and its executable is not ours: unknown path, or another path to a file that differs in name
// or size (or whose metadata cannot be read). The same name and size elsewhere counts as ours.
// An engine of our build on the port that names this data folder: our executable, and an
// argument naming a file inside `data_dir` (the lane's key file, log or slot folder). Another
// node's engine of the same build names its own data folder, not ours. Whether the node may
// signal it takes more (engine_ownership.h).
bool is_own_engine_of_data_dir(const ProcessEntry& p, uint16_t port, const std::filesystem::path& our_engine,
                               const std::filesystem::path& data_dir);
std::vector<pid_t> find_foreign_lane_processes(const std::vector<ProcessEntry>& table, uint16_t port,
                                               const std::filesystem::path& our_engine);

}  // namespace sivo::lanes
