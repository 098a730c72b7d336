// Finding a paired device again when its current address stops answering: the other addresses its
// pairings recorded are asked, without a credential, who answers there, and the first where the
// device itself answers (naming its own id) becomes its route.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"

namespace sivo::mesh {

// The first candidate other than `current` (both compared as base URLs) at which an identity
// answers whose "device_id" is `device_id`; nothing when none does. With the pairing's `node_id`
// the identity is asked at the candidate's HTTPS port, which must show that key: a node with
// another key at an address the device once had is never its route.
// Each probe within a 1.5 s connect and 4 s request limit. Blocking.
std::optional<std::string> find_answering_route(HttpClient& client, const std::string& device_id,
                                                const std::string& current,
                                                const std::vector<std::string>& candidates,
                                                std::string_view node_id = {});

}  // namespace sivo::mesh
