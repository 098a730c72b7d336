#include "mesh_network.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

constexpr const char* kPrefix = "sivo-mesh-";

std::atomic<int> next_network{0};

// Namespaces of ours whose run has ended: their name's process id is no longer alive.
void remove_left_behind() {
  std::istringstream names(command_output("ip netns list 2>/dev/null"));
  std::string line;
  while (std::getline(names, line)) {
    const std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(kPrefix)) continue;
    const std::string rest = name.substr(std::string(kPrefix).size());
    const pid_t pid = static_cast<pid_t>(std::atol(rest.substr(0, rest.find('-')).c_str()));
    if (pid > 0 && ::kill(pid, 0) != 0)
      (void)std::system(("ip netns del " + shell_quoted(name) + " 2>/dev/null").c_str());
  }
}

}  // namespace

MeshNetwork::MeshNetwork(int nodes) {
  remove_left_behind();
  const std::string stem = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(next_network++);
  hub_ = stem + "-hub";
  if (!run("ip netns add " + hub_) || !skip_duplicate_address_detection(hub_) ||
      !run("ip -n " + hub_ + " link add br0 type bridge") || !run("ip -n " + hub_ + " link set br0 up") ||
      !run("ip -n " + hub_ + " link set lo up") ||
      !run("ip -n " + hub_ + " addr add " + hub_address() + "/24 dev br0"))
    return;
  for (int i = 0; i < nodes; ++i) {
    const std::string ns = stem + "-n" + std::to_string(i);
    const std::string port = "p" + std::to_string(i);
    if (!run("ip netns add " + ns)) return;
    nodes_.push_back(ns);
    if (!run("ip -n " + ns + " link set lo up") || !skip_duplicate_address_detection(ns) ||
        !run("ip -n " + ns + " link add eth0 type veth peer name " + port + " netns " + hub_) ||
        !run("ip -n " + hub_ + " link set " + port + " master br0 up") ||
        !run("ip -n " + ns + " addr add " + address(i) + "/24 dev eth0") ||
        !run("ip -n " + ns + " link set eth0 up"))
      return;
  }
  for (const std::string& ns : nodes_)
    if (!settle(ns, "eth0")) return;
}

MeshNetwork::~MeshNetwork() {
  for (const std::string& ns : nodes_) (void)std::system(("ip netns del " + ns + " 2>/dev/null").c_str());
  if (!hub_.empty()) (void)std::system(("ip netns del " + hub_ + " 2>/dev/null").c_str());
}

bool MeshNetwork::add_hub_address(const std::string& address) {
  if (!run("ip -n " + hub_ + " addr add " + address + "/32 dev br0")) return false;
  for (const std::string& ns : nodes_)
    if (!run("ip -n " + ns + " route add " + address + "/32 via " + hub_address())) return false;
  return true;
}

bool MeshNetwork::add_node_address(int node, const std::string& address) {
  const std::string& at = ns(node);
  // A veth pair of the namespace's own stands for the tunnel interface (no module for dummy
  // interfaces may be loaded where the tests run).
  if (!run("ip -n " + at + " link add ts0 type veth peer name ts0peer") ||
      !run("ip -n " + at + " addr add " + address + "/32 dev ts0") ||
      !run("ip -n " + at + " link set ts0 up") || !run("ip -n " + at + " link set ts0peer up") ||
      !settle(at, "ts0") || !settle(at, "ts0peer"))
    return false;
  for (int other = 0; other < static_cast<int>(nodes_.size()); ++other)
    if (other != node &&
        !run("ip -n " + ns(other) + " route add " + address + "/32 via " + this->address(node)))
      return false;
  return true;
}

bool MeshNetwork::set_connected(int node, bool connected) {
  const std::string port = "p" + std::to_string(node);
  if (!run("ip -n " + hub_ + " link set " + port + (connected ? " up" : " down"))) return false;
  // Back on the network only once its device has its carrier and addresses again.
  return !connected || settle(ns(node), "eth0");
}

bool MeshNetwork::run(const std::string& command) {
  if (!failure_.empty()) return false;
  if (std::system((command + " 2>/dev/null").c_str()) == 0) return true;
  failure_ = "failed: " + command;
  return false;
}

bool MeshNetwork::skip_duplicate_address_detection(const std::string& ns) {
  // Where IPv6 is off there is nothing to skip.
  return run("ip netns exec " + shell_quoted(ns) +
             " sh -c 'test ! -e /proc/sys/net/ipv6 || sysctl -qw net.ipv6.conf.default.accept_dad=0'");
}

// A device that was just set up is not done changing: the kernel reports its carrier up to a
// second later, and only then gives it its IPv6 link-local address. A browser in the namespace
// takes each of those reports for a change of network and fails the requests it has under way
// (net::ERR_NETWORK_CHANGED), so a page loaded in that second can lose a module and never run
// its script. Waits until the device has its carrier and, where IPv6 is on, its link-local
// address, with none still tentative.
bool MeshNetwork::settle(const std::string& ns, const std::string& device) {
  if (!failure_.empty()) return false;
  const std::string in = "ip -n " + shell_quoted(ns) + " ";
  const bool ipv6 = command_output("ip netns exec " + shell_quoted(ns) + " cat /proc/sys/net/ipv6/conf/" +
                                   shell_quoted(device) + "/disable_ipv6 2>/dev/null")
                        .starts_with("0");
  const auto settled = [&] {
    const std::string link = command_output(in + "link show dev " + shell_quoted(device) + " 2>/dev/null");
    if (link.find("LOWER_UP") == std::string::npos || link.find("NO-CARRIER") != std::string::npos)
      return false;
    if (!ipv6) return true;
    const std::string addresses =
        command_output(in + "-6 addr show dev " + shell_quoted(device) + " 2>/dev/null");
    return addresses.find("inet6 fe80:") != std::string::npos &&
           addresses.find("tentative") == std::string::npos;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!settled()) {
    if (std::chrono::steady_clock::now() >= until) {
      failure_ = "the device " + device + " of " + ns + " did not settle";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string MeshNetwork::address(int node) const { return "10.77.0." + std::to_string(node + 2); }

std::string MeshNetwork::base_url(int node, int port) const {
  return "http://" + address(node) + ":" + std::to_string(port);
}

InNamespace::InNamespace(const std::string& ns) {
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ >= 0 && target >= 0) entered_ = ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

InNamespace::~InNamespace() {
  if (entered_) (void)::setns(original_, CLONE_NEWNET);
  if (original_ >= 0) ::close(original_);
}

}  // namespace sivo::e2e
