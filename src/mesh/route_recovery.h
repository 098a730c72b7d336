// Finding a paired device again when its current address stops answering: the other addresses its
// pairings recorded are asked, without a credential, who answers there, and the first where the
// device itself answers (naming its own id) becomes its route.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/http_client.h"

namespace sivo::mesh {

// The first candidate other than `current` (both compared as base URLs) at which an identity
// answers whose "device_id" is `device_id`; nothing when none does.
// Each probe within a 1.5 s connect and 4 s request limit. Blocking.
std::optional<std::string> find_answering_route(HttpClient& client, const std::string& device_id,
                                                const std::string& current,
                                                const std::vector<std::string>& candidates);

}  // namespace sivo::mesh
