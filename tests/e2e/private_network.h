// A network of the test's own, laid out as a machine on the internet: the calling thread (and the
// processes it starts afterwards) moves into a new network namespace, the node's side, whose
// interface carries `kNodeAddress`; a veth pair joins it to a second namespace, the public side,
// whose interface carries the stand-in's address (`kPublicStandIn` unless the test names another).
// Both addresses lie in a range the node's outbound screen takes for public hosts, and the node's
// own one is refused as the machine itself. No packet can leave the two namespaces.
//
// Stand-in sites must listen on the public side: between `to_public_side()` and `to_node_side()`
// the thread's sockets and the processes it starts belong there (a socket keeps its namespace,
// so a server made there goes on serving after the thread is back). The node is started on the
// node's side, where the test's calls to it on loopback go too.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace sivo::e2e {

// The public host the stand-in sites listen on.
inline constexpr const char* kPublicStandIn = "11.0.0.10";
// The node's own interface address on that network.
inline constexpr const char* kNodeAddress = "11.0.0.1";

struct PrivateNetworkSides {
  int node = -1;
  int public_side = -1;
};

// The two namespaces of the calling thread's network, by descriptor.
inline PrivateNetworkSides& private_network_sides() {
  thread_local PrivateNetworkSides sides;
  return sides;
}

inline bool write_proc_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Brings the loopback device of the thread's namespace up; false when that failed.
inline bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  ::close(fd);
  return ok;
}

// Waits until `device` of the thread's namespace carries traffic (both ends of a veth pair up);
// false when it did not within seconds.
inline bool wait_until_running(const char* device) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool running = false;
  while (!running && std::chrono::steady_clock::now() < deadline) {
    ifreq flags{};
    std::strncpy(flags.ifr_name, device, IFNAMSIZ - 1);
    running = ::ioctl(fd, SIOCGIFFLAGS, &flags) == 0 && (flags.ifr_flags & IFF_RUNNING) != 0;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  return running;
}

inline bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline int open_thread_network() { return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

// The thread's sockets and new processes belong to the public side from now on.
inline void to_public_side() { ::setns(private_network_sides().public_side, CLONE_NEWNET); }
// And to the node's side again.
inline void to_node_side() { ::setns(private_network_sides().node, CLONE_NEWNET); }

// Root makes the namespaces directly; anyone else through a user namespace of their own. The
// thread ends on the node's side. The reason when a step fails, else empty.
inline std::string enter_private_network(const char* address = kPublicStandIn) {
  PrivateNetworkSides& sides = private_network_sides();
  for (int* fd : {&sides.node, &sides.public_side}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (!write_proc_text("/proc/self/setgroups", "deny") ||
        !write_proc_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "the user namespace's id maps could not be written";
  }
  if (!bring_loopback_up())
    return std::string("bringing the node side's loopback up: ") + std::strerror(errno);
  sides.node = open_thread_network();
  if (sides.node < 0) return std::string("opening the node side: ") + std::strerror(errno);
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare of the public side: ") + std::strerror(errno);
  sides.public_side = open_thread_network();
  if (sides.public_side < 0 || !bring_loopback_up()) return "making the public side";
  // "ip" names the node's side by a descriptor it inherits, so it opens its own descriptor table.
  const int handed = ::dup(sides.node);
  const bool linked =
      handed >= 0 && run_quietly("ip link add sv-public type veth peer name sv-node netns /proc/self/fd/" +
                                 std::to_string(handed));
  if (handed >= 0) ::close(handed);
  const std::string a(address);
  // Each side reaches the other on the link itself: a host route per address, no gateway.
  if (!linked || !run_quietly("ip addr add " + a + "/32 dev sv-public") ||
      !run_quietly("ip link set sv-public up") ||
      !run_quietly("ip route add " + std::string(kNodeAddress) + "/32 dev sv-public")) {
    to_node_side();
    return "setting up the public side's link (ip link/addr/route)";
  }
  to_node_side();
  if (!run_quietly("ip addr add " + std::string(kNodeAddress) + "/32 dev sv-node") ||
      !run_quietly("ip link set sv-node up") || !run_quietly("ip route add " + a + "/32 dev sv-node"))
    return "setting up the node side's link (ip addr/route)";
  if (!wait_until_running("sv-node")) return "the link between the two sides did not come up";
  return {};
}

}  // namespace sivo::e2e
