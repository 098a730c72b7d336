#include "lanes/stranger_screen.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/log.h"
#include "core/whole_file.h"
#include "lanes/proc_table.h"

namespace sivo::lanes {
namespace {

struct Verdict {
  std::string sockets;  // the listening sockets it was made for (inodes and owners)
  bool refused = false;
};

std::mutex g_mutex;
std::set<uint16_t> g_external;
std::map<uint16_t, Verdict> g_verdicts;

// The port's listening sockets as one text: their inodes and owners from /proc/net/tcp{,6}.
std::string listening_signature(uint16_t port) {
  std::string out;
  for (const uid_t user : listening_socket_owners(port)) out += fmt::format("u{} ", user);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    for (const uint64_t inode : listening_inodes(read_whole_file(table).value_or(""), port))
      out += fmt::format("i{} ", inode);
  return out;
}

// Why what listens on the port is a stranger's; empty when it is not.
std::string stranger_on(uint16_t port) {
  for (const uid_t user : listening_socket_owners(port))
    if (user != ::geteuid()) return fmt::format("a listening socket there belongs to user {}", user);
  const std::vector<pid_t> listeners = pids_listening_on(port);
  if (listeners.empty()) return "the process listening there cannot be seen from this node";
  for (const ProcessEntry& p : process_table_snapshot())
    if (std::find(listeners.begin(), listeners.end(), p.pid) != listeners.end() && is_llama_server(p))
      return fmt::format("pid {} is a llama-server this node did not start", p.pid);
  return "";
}

}  // namespace

bool lane_port_refused(const LaneApiKeys* keys, uint16_t port) {
  if (port == 0 || !lane_api_key(keys, port).empty()) return false;
  {
    std::lock_guard lock(g_mutex);
    if (g_external.count(port) != 0) return false;
  }
  const std::string sockets = listening_signature(port);
  if (sockets.empty()) return false;  // nothing listens: the request fails on its own
  {
    std::lock_guard lock(g_mutex);
    if (auto it = g_verdicts.find(port); it != g_verdicts.end() && it->second.sockets == sockets)
      return it->second.refused;
  }
  const std::string why = stranger_on(port);
  if (!why.empty())
    log::out(fmt::format("[Sivo] lane port {} is held by an engine that is not this node's ({}); nothing is "
                         "sent to it",
                         port, why));
  std::lock_guard lock(g_mutex);
  g_verdicts[port] = Verdict{sockets, !why.empty()};
  return !why.empty();
}

void name_external_lane_port(uint16_t port) {
  std::lock_guard lock(g_mutex);
  g_external.insert(port);
}

std::string refused_lane_url(std::string_view path) { return "http://127.0.0.1:0" + std::string(path); }

}  // namespace sivo::lanes
