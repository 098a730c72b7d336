// One list of the person's recent chats across their devices: this device's own, then each paired
// device's (asked on its mesh row with the token it gave us, at the address recorded when it was
// paired), then each device the discovery service lists for the account that this device holds a
// pairing for at that same address. A device that cannot be reached, refuses or answers something
// unreadable adds nothing.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/mesh/mesh_deps.h"
#include "http/message.h"

namespace sivo::api::mesh_routes {

// GET /api/mesh/conversations (a paired device's token, or this device's user): the account's
// chats, most recently updated first, at most `limit` (1 to 50, default 50).
http::Response peer_conversations(http::Request& request, const MeshDeps& deps);

// GET /api/mesh/shared-conversations (this device's user): {"conversations", "total"}, where
// "total" counts this device's own entries only.
http::Response shared_conversations(http::Request& request, const MeshDeps& deps);

// The "conversations" items of a device's answer, each with that device's id and name (and the
// extra members given); nothing when the answer is not JSON or has no such array.
std::vector<nlohmann::json> conversations_of_answer(const std::string& body, const std::string& device_id,
                                                    const std::string& device_name,
                                                    const nlohmann::json& extra = nlohmann::json::object());

}  // namespace sivo::api::mesh_routes
