// The account's device records as the discovery service lists them, made fit to use: records of
// devices that have not reported for 30 days dropped, and the records of one named device (re-
// registered under a new id, or reached from several networks) folded into the freshest, which
// carries the others' endpoints as candidates, unless the device reported from two hosts within
// the last five minutes (then each host's record stays).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace sivo::mesh {

class MeshPeerList;

// Unix seconds of a stored time: RFC 3339, else "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS" in
// UTC; nothing for an empty or unreadable text.
std::optional<int64_t> parse_sql_timestamp(std::string_view text);

// The merged records, in the order their names first occur. A folded record's "capabilities"
// (a JSON text, kept as text) gains "endpoint_candidates": {"source", "endpoint", "priority"} per
// other endpoint, and each such endpoint is recorded as a route of the kept device in `routes`
// when one is given.
nlohmann::json merge_discovery_devices(const nlohmann::json& records, int64_t now,
                                       MeshPeerList* routes = nullptr);
// The device records of an answer's "devices" member: those with a usable endpoint
// (`pick_peer_endpoint`: none absent, empty or loopback), in order; [] when the member is missing
// or not a list.
nlohmann::json read_discovery_devices(const nlohmann::json& answer);

}  // namespace sivo::mesh
