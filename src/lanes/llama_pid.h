// Finding the llama-server process that serves a port from the process table's command lines,
// reading a process's argument list (how the KV-slot and context code learn launch arguments of
// an engine they may not have started themselves), and whether a process has begun to exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sivo::lanes {

// The first process whose command line holds "--port", NUL, the port, NUL and the text "llama".
std::optional<uint32_t> find_llama_pid_for_port(uint16_t port, const std::filesystem::path& proc = "/proc");
// The NUL-separated pieces of /proc/<pid>/cmdline, empty pieces dropped, invalid UTF-8 replaced.
std::vector<std::string> read_process_args(uint32_t pid, const std::filesystem::path& proc = "/proc");
// True when the process has begun to exit: the kernel's exiting flag in /proc/<pid>/stat is set,
// or it is a zombie. Such a process closes its sockets before it can be reaped. False when the
// process is running or its stat cannot be read.
bool process_is_exiting(uint32_t pid, const std::filesystem::path& proc = "/proc");

}  // namespace sivo::lanes
