#include "lanes/proc_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<pid_t> pid_of(const std::string& name) {
  pid_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (name.empty() || ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  return v;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::vector<ProcessEntry> process_table_snapshot(const fs::path& proc) {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = pid_of(it->path().filename().string());
    if (!pid) continue;
    ProcessEntry e;
    e.pid = *pid;
    e.name = std::string(text::trim(slurp(it->path() / "comm")));
    std::error_code lec;
    auto exe = fs::read_symlink(it->path() / "exe", lec);
    if (!lec) {
      std::string s = exe.string();
      // A replaced or deleted executable reads " (deleted)" at the end.
      if (s.ends_with(" (deleted)")) s.resize(s.size() - 10);
      e.exe = fs::path(s);
    }
    const std::string cmd = slurp(it->path() / "cmdline");
    size_t start = 0;
    bool first = true;
    while (start < cmd.size()) {
      size_t nul = cmd.find('\0', start);
      if (nul == std::string::npos) nul = cmd.size();
      if (!first)
        e.args.push_back(cmd.substr(start, nul - start));
      else if (e.name.empty())
        e.name = fs::path(cmd.substr(start, nul - start)).filename().string();
      first = false;
      start = nul + 1;
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

std::vector<uint64_t> listening_inodes(std::string_view table, uint16_t port) {
  std::vector<uint64_t> out;
  bool header = true;
  for (std::string_view line : text::split_lines(table)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream in{std::string(line)};
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
      continue;
    if (state != "0A") continue;  // TCP_LISTEN
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned p = 0;
    const std::string hex = local.substr(colon + 1);
    auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), p, 16);
    if (ec != std::errc() || p != port) continue;
    uint64_t ino = 0;
    auto [ip, iec] = std::from_chars(inode.data(), inode.data() + inode.size(), ino);
    if (iec == std::errc() && ino != 0) out.push_back(ino);
  }
  return out;
}

std::vector<uint64_t> listening_socket_inodes(uint16_t port, const fs::path& proc) {
  std::vector<uint64_t> inodes = listening_inodes(slurp(proc / "net" / "tcp"), port);
  auto v6 = listening_inodes(slurp(proc / "net" / "tcp6"), port);
  inodes.insert(inodes.end(), v6.begin(), v6.end());
  return inodes;
}

namespace {

// Calls `on_inode(inode)` for each socket the process's fd folder links to, until it returns true.
template <class OnInode>
void each_socket_inode(const fs::path& pid_dir, OnInode&& on_inode) {
  std::error_code fec;
  for (fs::directory_iterator fd(pid_dir / "fd", fec), fend; !fec && fd != fend; fd.increment(fec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(fd->path(), lec).string();
    if (lec || !target.starts_with("socket:[")) continue;
    uint64_t ino = 0;
    std::from_chars(target.data() + 8, target.data() + target.size() - 1, ino);
    if (on_inode(ino)) return;
  }
}

}  // namespace

std::vector<uint64_t> socket_inodes_of(pid_t pid, const fs::path& proc) {
  std::vector<uint64_t> out;
  each_socket_inode(proc / std::to_string(pid), [&](uint64_t ino) {
    out.push_back(ino);
    return false;
  });
  return out;
}

std::vector<pid_t> pids_listening_on(uint16_t port, const fs::path& proc) {
  const std::vector<uint64_t> inodes = listening_socket_inodes(port, proc);
  std::vector<pid_t> out;
  if (inodes.empty()) return out;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = pid_of(it->path().filename().string());
    if (!pid) continue;
    each_socket_inode(it->path(), [&](uint64_t ino) {
      if (std::find(inodes.begin(), inodes.end(), ino) == inodes.end()) return false;
      out.push_back(*pid);
      return true;
    });
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint16_t> listening_ports_among(const std::vector<uint16_t>& ports, const fs::path& proc) {
  const std::string v4 = slurp(proc / "net" / "tcp");
  const std::string v6 = slurp(proc / "net" / "tcp6");
  std::vector<uint16_t> out;
  for (const uint16_t port : ports)
    if (std::find(out.begin(), out.end(), port) == out.end() &&
        (!listening_inodes(v4, port).empty() || !listening_inodes(v6, port).empty()))
      out.push_back(port);
  return out;
}

namespace {

// Whether a fresh socket of the family binds to the loopback address and port; true as well
// where the machine has no such address (nothing can listen there).
bool binds_on_loopback(int family, uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno == EAFNOSUPPORT;
  int rc = 0;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  const int error = errno;
  ::close(fd);
  return rc == 0 || (family == AF_INET6 && error == EADDRNOTAVAIL);
}

}  // namespace

bool loopback_port_surely_free(uint16_t port) {
  return binds_on_loopback(AF_INET, port) && binds_on_loopback(AF_INET6, port);
}

bool is_llama_server(const ProcessEntry& p) {
  return text::ascii_lower(p.name).find("llama-server") != std::string::npos ||
         (p.exe && text::ascii_lower(p.exe->filename().string()).find("llama-server") != std::string::npos);
}

bool is_lane_engine_on_port(const ProcessEntry& p, uint16_t port) {
  if (!is_llama_server(p)) return false;
  const std::string ps = std::to_string(port);
  for (size_t i = 0; i < p.args.size(); ++i) {
    if (p.args[i] == "--port" && i + 1 < p.args.size() && p.args[i + 1] == ps) return true;
    if (p.args[i] == "--port=" + ps) return true;
  }
  return false;
}

bool is_own_engine_of_data_dir(const ProcessEntry& p, uint16_t port, const fs::path& our_engine,
                               const fs::path& data_dir) {
  if (!is_lane_engine_on_port(p, port) || !p.exe || !same_path(*p.exe, our_engine)) return false;
  const fs::path root = data_dir.lexically_normal();
  if (root.empty() || !root.is_absolute()) return false;
  for (const auto& arg : p.args) {
    const fs::path value = fs::path(arg).lexically_normal();
    if (!value.is_absolute()) continue;
    const fs::path inside = value.lexically_relative(root);
    if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".") return true;
  }
  return false;
}

std::vector<pid_t> find_foreign_lane_processes(const std::vector<ProcessEntry>& table, uint16_t port,
                                               const fs::path& our_engine) {
  std::vector<pid_t> out;
  for (const auto& p : table) {
    if (!is_lane_engine_on_port(p, port)) continue;
    if (!p.exe) {
      out.push_back(p.pid);
      continue;
    }
    if (same_path(*p.exe, our_engine)) continue;
    std::error_code e1, e2;
    const auto s1 = fs::file_size(*p.exe, e1);
    const auto s2 = fs::file_size(our_engine, e2);
    if (e1 || e2 || p.exe->filename() != our_engine.filename() || s1 != s2) out.push_back(p.pid);
  }
  return out;
}

}  // namespace sivo::lanes
