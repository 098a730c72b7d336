// A file request sent on to one of the caller's paired devices: to the address the pairing
// recorded, with the token that device gave this one (never the caller's own token, which the
// other device could not verify), naming the other device's own files (`host=local`). The other
// device's answer comes back with its status, so its refusal stays a refusal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "mesh/paired_peers.h"

namespace sivo::files {

struct PeerReply {
  int status = 200;
  std::string body;  // the peer's JSON, or {"detail": why it could not be asked}
};

// `route` is the path with its query. A failure to send, a time-out or an answer that is not JSON
// gives status 200 with {"detail": ...} (nothing came back to relay). Blocking.
PeerReply forward_file_request(HttpClient& client, const mesh::PairedPeer& peer, std::string_view method,
                               std::string_view route, std::string body, std::chrono::milliseconds limit);

}  // namespace sivo::files
