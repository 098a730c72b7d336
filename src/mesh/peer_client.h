// The one road to a paired peer. A pairing made since nodes swap ids ties the token this device
// presents to the peer's node id: the token is pinned on the outbound client to that key, and a
// call goes to the peer's HTTPS port (the same port as its plain address), so the token and what
// it carries reach only the node that shows the key, encrypted. A pairing made before (no node id)
// is called as it was, over its recorded address, until it is made again.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "db/database.h"

namespace sivo::mesh {

// Ties `token` to the key of `node_id` on `client`; false (and nothing tied) for a text that is not
// a node id.
bool pin_peer_token(HttpClient& client, const std::string& token, std::string_view node_id);

// Ties every account's pairing tokens that carry a node id to that id (at the start and after a
// pairing). Blocking.
void pin_paired_peer_tokens(HttpClient& client, db::Database& db);

// True when `token` is tied to a key on `client`.
bool peer_token_pinned(const HttpClient& client, std::string_view token);

// `base_url` (trimmed, trailing "/" cut) in the form a call with `token` goes to: https on the
// same host and port when the token is pinned, else as recorded.
std::string peer_call_base(const HttpClient& client, std::string_view base_url, std::string_view token);

// A request to `path` of the peer: the URL from peer_call_base, the token as its bearer (none when
// empty), never through a proxy, within `limit` (connect and total).
HttpRequest peer_request(const HttpClient& client, std::string_view base_url, std::string_view token,
                         std::string method, std::string_view path, std::chrono::milliseconds limit);

// The node id the device at `base_url` names on its public ping (asked over plain HTTP through the
// outbound screen with the peer rule); empty when it names none (a device from before nodes
// swapped ids), names something that is not a node id, or does not answer. Blocking.
std::string announced_node_id(HttpClient& client, std::string_view base_url, std::chrono::milliseconds limit);

// The https form of `base_url` on the same host and port ("http://h:1/" gives "https://h:1").
std::string https_base(std::string_view base_url);

}  // namespace sivo::mesh
