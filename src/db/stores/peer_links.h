// The paired peers of each account: the token this device presents when it calls the peer
// (`peer_token_<device>`) and the base URL recorded when the pairing was made
// (`peer_endpoint_<device>`). Calls that carry a peer token go only to that recorded address,
// never to one a LAN announce or a discovery record put into the mesh peer list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

struct PeerLink {
  int64_t account_id = kOwnerAccountId;  // the account that paired
  std::string device_id;
  std::string base_url;
  std::string token;
  // The peer's node id (the public key its HTTPS port shows), exchanged at the pairing; empty for
  // a pairing made before nodes swapped ids, which stays unpinned until it is made again.
  std::string node_id;
};

// Records the pairing for the current account; an empty token leaves a stored one as it is.
Status store_peer_link(Database& db, const RequestContext* ctx, std::string_view device_id,
                       std::string_view base_url, std::string_view token);
// Records the node id the device showed at the pairing (`peer_node_id_<device>`) for the current
// account; an empty id forgets it.
Status store_peer_node_id(Database& db, const RequestContext* ctx, std::string_view device_id,
                          std::string_view node_id);
// The node id recorded for the device; empty when none is.
std::string peer_node_id(Database& db, const RequestContext* ctx, std::string_view device_id);
// Every address a pairing of the current account recorded for the device (`peer_routes_<device>`,
// kept beside the current one by store_peer_link), in ascending order: where the device may be
// looked for when its current address stops answering.
std::vector<std::string> peer_route_candidates(Database& db, const RequestContext* ctx,
                                               std::string_view device_id);
// Forgets the token, the node id, the address and the recorded addresses of the pairing for the current account.
Status forget_peer_link(Database& db, const RequestContext* ctx, std::string_view device_id);

// Every account's peers that hold both a non-blank token and a recorded address, by account then
// device id; empty on a database error.
std::vector<PeerLink> list_peer_links(Database& db);

}  // namespace sivo::db
