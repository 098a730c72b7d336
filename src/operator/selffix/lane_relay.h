// The one way the held-out gate's sandbox reaches a model: a Unix socket in the gate's folder whose
// every connection the node forwards to one address: a loopback port of this machine (the gate's
// model lane) or the checked address of the gate's model API. The sandbox has no network of its
// own; through this socket its candidates reach that address and nothing else.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/connection_threads.h"
#include "core/ip_address.h"
#include "core/result.h"

namespace sivo::operator_::selffix {

class LaneRelay {
 public:
  LaneRelay() = default;
  ~LaneRelay();
  LaneRelay(const LaneRelay&) = delete;
  LaneRelay& operator=(const LaneRelay&) = delete;

  // Listens on `socket_path` (made 0600) and forwards each connection to 127.0.0.1:`port`.
  Status start(const std::filesystem::path& socket_path, uint16_t port);
  // The same, forwarding to `address`:`port` (an address the caller has already screened).
  Status start(const std::filesystem::path& socket_path, const IpAddress& address, uint16_t port);
  // Stops listening, closes every forwarded connection and waits for its threads.
  void stop();

 private:
  void forward(int client);

  std::filesystem::path path_;
  IpAddress address_;
  uint16_t port_ = 0;
  ConnectionThreads connections_;
};

}  // namespace sivo::operator_::selffix
