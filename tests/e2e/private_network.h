// A network of the test's own: the calling thread (and the processes it starts afterwards) moves
// into a new network namespace whose only device is a loopback that also carries an address from
// a documentation range, which the node's outbound screen takes for a public host. No packet can
// leave the namespace, so a stand-in listening on that address plays a public site.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace sivo::e2e {

// The public host the stand-in sites listen on.
inline constexpr const char* kPublicStandIn = "192.0.2.10";

inline bool write_proc_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Root makes the namespace directly; anyone else through a user namespace of their own. The
// reason when a step fails, else empty.
inline std::string enter_private_network(const char* address = kPublicStandIn) {
  if (::unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (!write_proc_text("/proc/self/setgroups", "deny") ||
        !write_proc_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "the user namespace's id maps could not be written";
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  std::string failure;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &lo) != 0) failure = "reading the loopback device's flags";
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
  if (failure.empty() && ::ioctl(fd, SIOCSIFFLAGS, &lo) != 0) failure = "bringing the loopback device up";
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &in->sin_addr);
  if (failure.empty() && ::ioctl(fd, SIOCSIFADDR, &alias) != 0) failure = "adding the stand-in's address";
  ::close(fd);
  if (!failure.empty()) return failure + ": " + std::strerror(errno);
  return {};
}

}  // namespace sivo::e2e
