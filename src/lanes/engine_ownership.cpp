#include "lanes/engine_ownership.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "core/log.h"
#include "core/loopback_port.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "lanes/engine_turn_gate.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Writes the text to the file (created 0600) through a temporary beside it and a rename, so a
// reader never sees half of it.
bool write_private_file(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  std::error_code ec;
  if (ok) fs::rename(tmp, path, ec);
  if (!ok || ec) fs::remove(tmp, ec);
  return ok && !ec;
}

}  // namespace

std::optional<uint64_t> process_start_ticks(pid_t pid, const fs::path& proc) {
  const auto stat = read_whole_file(proc / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  // The command name is in parentheses and may hold any character: the fields after its closing
  // parenthesis begin with the state (field 3); the start time is field 22.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(*stat).substr(close + 1);
  int field = 2;
  for (size_t at = 0; at < rest.size();) {
    const size_t start = rest.find_first_not_of(" \n", at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(rest.find_first_of(" \n", start), rest.size());
    if (++field == 22) return parse_u64(rest.substr(start, end - start));
    at = end;
  }
  return std::nullopt;
}

std::optional<uid_t> process_owner(pid_t pid, const fs::path& proc) {
  struct stat st {};
  if (::stat((proc / std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::optional<uint64_t> process_net_namespace(pid_t pid, const fs::path& proc) {
  struct stat st {};
  if (::stat((proc / std::to_string(pid) / "ns" / "net").c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_ino);
}

StartedEngineRecord::StartedEngineRecord(const fs::path& data_dir, fs::path proc)
    : folder_(data_dir / "lanes" / "started"), proc_(std::move(proc)) {}

void StartedEngineRecord::note(pid_t pid) const {
  const auto ticks = process_start_ticks(pid, proc_);
  if (!ticks) return;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  ::chmod(folder_.parent_path().c_str(), 0700);
  ::chmod(folder_.c_str(), 0700);
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto other = parse_u64(it->path().filename().string());
    if (!other || static_cast<pid_t>(*other) == pid) continue;
    if (!holds(static_cast<pid_t>(*other))) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
  if (!write_private_file(folder_ / std::to_string(pid), std::to_string(*ticks) + "\n"))
    log::err(fmt::format("[Sivo] could not record the engine process {} in {}", pid, folder_.string()));
}

bool StartedEngineRecord::holds(pid_t pid) const {
  const auto text = read_whole_file(folder_ / std::to_string(pid));
  if (!text) return false;
  const auto recorded = parse_u64(text::trim(*text));
  const auto now = process_start_ticks(pid, proc_);
  return recorded && now && *recorded == *now;
}

std::optional<std::string> why_not_our_child(pid_t pid, const StartedEngineRecord& record, const fs::path& proc) {
  if (!record.holds(pid)) return "this node did not start it";
  const auto user = process_owner(pid, proc);
  if (!user || *user != ::geteuid()) return "it runs as another user";
  const auto ns = process_net_namespace(pid, proc);
  const auto ours = process_net_namespace(::getpid(), proc);
  if (!ns || !ours || *ns != *ours) return "it runs in another network namespace";
  return std::nullopt;
}

std::optional<std::string> why_not_ours(const ProcessEntry& p, uint16_t port, const EngineOwner& owner) {
  const StartedEngineRecord record(owner.data_dir, owner.proc);
  if (!record.holds(p.pid)) return "this node did not start it";
  std::error_code ec;
  if (!is_own_engine_of_data_dir(p, port, owner.engine, fs::absolute(owner.data_dir, ec)))
    return "it is not this node's engine with a file of this node's data folder in its command line";
  return why_not_our_child(p.pid, record, owner.proc);
}

std::vector<pid_t> own_engines_on_port(const std::vector<ProcessEntry>& table, uint16_t port,
                                       const EngineOwner& owner) {
  std::vector<pid_t> out;
  for (const auto& p : table)
    if (is_lane_engine_on_port(p, port) && !why_not_ours(p, port, owner)) out.push_back(p.pid);
  return out;
}

std::vector<uint16_t> owner_named_engine_ports(const Env& env) {
  std::vector<uint16_t> out;
  const std::string list = env.get("SIVO_EXTERNAL_ENGINE_URLS").value_or("");
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    std::string_view entry = text::trim(std::string_view(list).substr(at, comma - at));
    at = comma + 1;
    while (entry.ends_with('/')) entry.remove_suffix(1);
    if (const auto port = loopback_port_of(entry);
        port && std::find(out.begin(), out.end(), *port) == out.end())
      out.push_back(*port);
  }
  return out;
}

bool owner_named_engine_port(const EngineOwner& owner, uint16_t port, uint16_t operator_port) {
  if (port == 0) return false;
  if (owner.operator_lane_external && port == operator_port) return true;
  return std::find(owner.owner_named_ports.begin(), owner.owner_named_ports.end(), port) !=
         owner.owner_named_ports.end();
}

std::optional<std::string> stranger_on_port_at_start(uint16_t port, const EngineOwner& owner) {
  // A port a fresh socket binds to has nothing on it: the socket tables are read only in doubt.
  if (port == 0 || loopback_port_surely_free(port)) return std::nullopt;
  if (listening_socket_inodes(port, owner.proc).empty()) return std::nullopt;
  const std::vector<pid_t> listeners = pids_listening_on(port, owner.proc);
  if (listeners.empty()) return "the process listening there cannot be seen from this node";
  const std::vector<ProcessEntry> table = process_table_snapshot(owner.proc);
  for (const pid_t pid : listeners) {
    const auto it =
        std::find_if(table.begin(), table.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    if (it == table.end()) return fmt::format("pid {} listens there and cannot be looked at", pid);
    if (auto why = why_not_ours(*it, port, owner))
      return fmt::format("pid {} ({}) listens there and {}", pid, it->name, *why);
  }
  return std::nullopt;
}

LanePorts move_lane_ports_off_foreign_engines(LanePorts ports, const EngineOwner& owner,
                                              LaneApiKeys* refused) {
  auto move = [&](uint16_t& port, std::string_view lane, const std::string& why) {
    const uint16_t taken = port;
    uint16_t next = 0;
    for (int tries = 0; tries < 8 && next == 0; ++tries) {
      const uint16_t candidate = kernel_picked_loopback_port();
      if (candidate != 0 && candidate != ports.main && candidate != ports.operator_lane &&
          candidate != ports.decision && loopback_port_surely_free(candidate))
        next = candidate;
    }
    if (next == 0) {
      log::err(fmt::format("[Sivo] lane port {} is held by an engine that is not this node's ({}); no free "
                           "port was found for the {} lane, so it stays there, leaves that engine running "
                           "and sends it nothing",
                           taken, why, lane));
      if (refused) refused->refuse(taken, why);
      return;
    }
    port = next;
    log::out(fmt::format("[Sivo] lane port {} is held by an engine that is not this node's ({}); leaving it "
                         "running, the {} lane takes port {} instead",
                         taken, why, lane, next));
  };
  // An engine the owner named (an operator lane named external among them) stays the lane.
  const uint16_t operator_port = ports.operator_lane;
  auto stranger = [&](uint16_t port) -> std::optional<std::string> {
    if (owner_named_engine_port(owner, port, operator_port)) return std::nullopt;
    return stranger_on_port_at_start(port, owner);
  };
  const bool shared = ports.operator_lane == ports.main;
  if (auto why = stranger(ports.main)) {
    move(ports.main, shared ? "main and operator" : "main", *why);
    if (shared) ports.operator_lane = ports.main;
  }
  if (!shared)
    if (auto why = stranger(ports.operator_lane)) move(ports.operator_lane, "operator", *why);
  if (auto why = stranger(ports.decision)) move(ports.decision, "decision", *why);
  return ports;
}

}  // namespace sivo::lanes
