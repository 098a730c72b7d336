// The paired peers this device can call: for each account, every device it paired with, at the
// address the pairing recorded and with the token that device gave us. The list is read from the
// pairings (and the saved peer list for names) and kept a while, so the mirror, the device
// routing and the shared-conversation listing do not read the settings for every frame or turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "mesh/peer_list.h"

namespace sivo::mesh {

struct PairedPeer {
  int64_t account_id = 0;  // the account that paired
  std::string device_id;
  std::string name;      // the saved peer's name, else the device id
  std::string platform;  // the saved peer's platform, else empty
  std::string base_url;  // the recorded address as a base URL
  std::string token;     // what this device presents when it calls the peer
};

// Every account's pairings (other than with this device itself) that hold a token and an address,
// named from the saved peer list when it knows the device. Blocking; empty on a database error.
std::vector<PairedPeer> list_paired_peer_endpoints(db::Database& db, MeshPeerList* peers,
                                                   std::string_view own_device_id);

// The peers of one account, in the listed order.
std::vector<PairedPeer> paired_peers_of(const std::vector<PairedPeer>& peers, int64_t account_id);

// The last list read and when. The lock is held only to test, copy or store, never while a list
// is read.
class PairedPeerCache {
 public:
  using Clock = std::chrono::steady_clock;
  // The kept list when it is at most `max_age` old; otherwise `refresh()` (blocking), which is kept
  // as the new list.
  std::vector<PairedPeer> list(std::chrono::milliseconds max_age,
                               const std::function<std::vector<PairedPeer>()>& refresh);
  // The account's peers from the kept list, read from the database and the saved peer list when
  // it is older than `max_age`.
  std::vector<PairedPeer> account_peers(int64_t account_id, std::chrono::milliseconds max_age,
                                        db::Database& db, MeshPeerList* peers,
                                        std::string_view own_device_id);
  void store(std::vector<PairedPeer> peers);
  // Forgets the list: the next read reads the pairings again (after a pairing or an unpairing).
  void clear();

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> stamp_;
  std::vector<PairedPeer> peers_;
};

}  // namespace sivo::mesh
