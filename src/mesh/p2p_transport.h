// The opt-in peer-to-peer transport: QUIC (ngtcp2 with GnuTLS) on one UDP socket, carrying one
// small protocol, a ping ("sivo/ping/0"). The node's identity is an Ed25519 key kept in the data
// folder; its public key in hexadecimal is the node id, the certificate is self-signed with it, and
// a dialler pins the id it expects: a node that shows another key is refused. No relays and no NAT
// traversal: a node is reached at one of its direct addresses.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"

namespace sivo::mesh::p2p {

inline constexpr char kPingProtocol[] = "sivo/ping/0";

// True only when SIVO_P2P, trimmed, is exactly "1".
bool p2p_enabled(const Env& env);

struct NodeKey {
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, 32> public_key{};
  std::string node_id() const;  // 64 lower-case hex digits of the public key
};

// The key in `data_dir`/p2p_node_key (64 hex digits and a line end): read when it is there (a
// damaged file is reported, never replaced); else 32 random bytes, written to a file created
// exclusively, without following a link, readable by the owner alone.
Result<NodeKey> load_or_create_node_key(const std::filesystem::path& data_dir);

// The node's endpoint: it answers every ping until it is destroyed.
class P2pEndpoint {
 public:
  virtual ~P2pEndpoint() = default;
  virtual std::string node_id() const = 0;
  virtual uint16_t port() const = 0;
  // The machine's IPv4 interface addresses with the bound port ("10.0.0.2:41000"), loopback last.
  virtual std::vector<std::string> direct_addrs() const = 0;
};

// Binds UDP `port` (0: any) on every address and starts answering.
Result<std::unique_ptr<P2pEndpoint>> start_p2p_endpoint(const NodeKey& key, uint16_t port = 0);

// Dials `address` ("a.b.c.d:port"), requires the node to show the key of `node_id`, sends
// "sivo-ping" and waits for "sivo-pong"; the round trip in milliseconds, or what failed.
Result<double> ping_node(const std::string& node_id, const std::string& address);

// The exchange under ping_node with any payload: the reply's bytes and the round trip in
// milliseconds, or what failed (a node that refuses the payload closes the connection).
struct PingExchange {
  double rtt_ms = 0;
  std::string reply;
};
Result<PingExchange> exchange_with_node(const std::string& node_id, const std::string& address,
                                        std::string_view payload);

}  // namespace sivo::mesh::p2p
