// A small network of network namespaces for the mesh tests: a bridge in a namespace of its own and
// one namespace per node, joined to it by a veth pair with a real address (10.77.0.2, .3, ...).
// Names carry the test process's id and a counter, so runs side by side never meet; every
// namespace is deleted when the network goes (and ones that an ended run left behind are removed
// when the next starts). A network is handed over only once its devices have settled (carrier
// and addresses in place), so nothing in a namespace sees its network change later. Needs root.
#pragma once

#include <string>
#include <vector>

namespace sivo::e2e {

class MeshNetwork {
 public:
  explicit MeshNetwork(int nodes);
  ~MeshNetwork();
  MeshNetwork(const MeshNetwork&) = delete;
  MeshNetwork& operator=(const MeshNetwork&) = delete;

  // Empty when the network is up; otherwise what failed.
  const std::string& failure() const { return failure_; }
  const std::string& ns(int node) const { return nodes_.at(static_cast<size_t>(node)); }
  std::string address(int node) const;  // "10.77.0.<node + 2>"
  std::string base_url(int node, int port) const;
  // The namespace of the bridge, which itself answers at 10.77.0.1 (where a stand-in of an outside
  // service the nodes use can listen).
  const std::string& hub() const { return hub_; }
  static std::string hub_address() { return "10.77.0.1"; }
  // Puts `address` (an outside service's, such as 203.0.113.1) on the bridge too, with a route to
  // it from every node; false when that failed.
  bool add_hub_address(const std::string& address);
  // Gives `node` a further address on an interface of its own (as a Tailscale address sits on the
  // machine's tunnel interface), with a route to it from every other node; false when that failed.
  bool add_node_address(int node, const std::string& address);
  // Takes `node` off the network (its port on the bridge goes down, as a pulled cable) or puts it
  // back; false when that failed.
  bool set_connected(int node, bool connected);

 private:
  bool run(const std::string& command);
  // Devices made in `ns` from now on get their IPv6 addresses at once, without the probe for a
  // duplicate address (nothing else is on these links).
  bool skip_duplicate_address_detection(const std::string& ns);
  // Waits until `device` of `ns` has stopped changing; false (with the failure noted) when it did
  // not within seconds.
  bool settle(const std::string& ns, const std::string& device);
  std::string hub_;
  std::vector<std::string> nodes_;
  std::string failure_;
};

// Moves the calling thread into a namespace of the network for its lifetime (sockets it opens and
// processes it starts live there), then back.
class InNamespace {
 public:
  explicit InNamespace(const std::string& ns);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool ok() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};

}  // namespace sivo::e2e
