// The pairing offer this device sends another device of the same account: this device's id and
// name with a fresh "peer" token bound to a new grant for the receiving device. A new offer revokes
// the receiving device's earlier peer grants, so one device holds one live peer credential.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/database.h"

namespace sivo::server::auth {

// This device, as the offer names it.
struct OfferingDevice {
  std::string_view device_id;
  std::string_view device_name;
  db::Database& database;
  std::string_view jwt_secret;
};

// The device the offer goes to.
struct OfferedPeer {
  std::string device_id;
  std::string name;
  std::string endpoint;
};

struct PeerCredentialOffer {
  nlohmann::json body;  // {"device_id", "device_name", "peer_token"}
  OfferedPeer peer;     // where the caller sends it
};

// The offer for `peer`, its token issued to `owner_name` (the device-wide `username`, "owner"
// when missing). `peer_token` is the empty text when no token could be issued.
PeerCredentialOffer build_peer_credential_offer(const OfferingDevice& self, std::string_view owner_name,
                                                OfferedPeer peer, int64_t now_unix_seconds);

}  // namespace sivo::server::auth
