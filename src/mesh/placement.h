// Whether another device of the mesh should take a job now, from what it tells of its power: the
// compact view placement works on, its score and verdict (ready, ready once woken, or refused with
// the reason), reading a device's power report over the network, and waking a sleeping device with
// Wake-on-LAN frames.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/http_client.h"
#include "core/result.h"
#include "mesh/power_report.h"

namespace sivo::mesh {

struct PowerSummary {
  std::optional<float> battery_pct;
  bool has_battery = false;
  bool plugged = true;
  bool awake = false;
  bool wakeable = false;  // the report names a wake address that reads
  bool busy_with_person = false;
  bool hot = false;
};
PowerSummary summarize_peer_power(const PowerReport& report, bool awake);

// 50 (15 when busy with its person), 15 less when hot, 10 more when plugged in or without battery.
double power_placement_score(const PowerSummary& summary);

struct PlacementReady {
  double score = 0;
};
struct PlacementNeedsWake {
  double score = 0;
};
struct PlacementRefused {
  std::string reason;
};
using PlacementVerdict = std::variant<PlacementReady, PlacementNeedsWake, PlacementRefused>;

// A device on its own battery takes no long job and, for a short one, needs at least 40 %; an
// asleep device is woken only when plugged in (or without a battery) and wakeable. `preferred`
// adds 3 to an awake device's score.
PlacementVerdict describe_peer_power_refusal(const PowerSummary& summary, bool long_job, bool preferred);

// The 102-byte Wake-on-LAN frame: six 0xFF bytes, then the address sixteen times.
std::array<uint8_t, 102> wake_frame(const std::array<uint8_t, 6>& mac);
// Where the frames go: 255.255.255.255, and the /24 broadcast of the endpoint's host when that is
// an IPv4 address not in 127.0.0.0/8 and not itself ending in 255.
std::vector<std::string> wake_destinations(std::string_view peer_endpoint);
// Sends the frame to each port of each destination (IPv4 texts) from one broadcast-enabled UDP
// socket; the number of sends that left, or why none could.
Result<int> send_wake_frames_to(const std::array<uint8_t, 6>& mac,
                                const std::vector<std::string>& destinations,
                                const std::vector<uint16_t>& ports);
// The frames to ports 9 and 7 of `wake_destinations(peer_endpoint)`.
Result<int> send_wake_frames(const std::array<uint8_t, 6>& mac, std::string_view peer_endpoint);

struct PeerPower {
  PowerReport report;
  std::string device_name;
};
// GET base + "/api/mesh/power" with the token as bearer, within `limit` (2 s for the mesh's
// callers); nothing on any failure or an answer whose "power" does not read. Blocking.
std::optional<PeerPower> fetch_peer_power(HttpClient& client, std::string_view base_url,
                                          std::string_view token,
                                          std::chrono::milliseconds limit = std::chrono::seconds(2));

// One device a piece of work may go to: a paired peer as its power probe (or the last mesh status)
// told, or this device itself.
struct PeerCandidate {
  std::string device_id;
  std::string name;
  std::string base_url;
  std::optional<PowerReport> power;
  bool local = false;
  bool awake = false;  // it answered the power probe just now (always for this device)
};

struct PlacementEntry {
  std::string device_id;
  std::string device;
  bool local = false;
  bool home = false;
  std::optional<std::string> ruled_out;  // "power_unknown", "asleep" or "own_battery"
  std::optional<float> battery_pct;
  std::optional<std::string> busy_note;
};

struct Placement {
  std::vector<PlacementEntry> entries;  // one per candidate, in candidate order
  std::optional<PeerCandidate> chosen;  // the peer to ask; none: the work stays here
};

// Scores every candidate (this device with a bonus, and viewed as plugged and idle when it has no
// report; a peer without a report is not scored) and picks the best; equal scores keep candidate
// order. No peer is chosen when this device scores best or nothing qualifies.
Placement choose_placement(const std::vector<PeerCandidate>& candidates, bool long_job);

// {"home": {"device_id", "device"} or null, "peers": [...], "turned_down": turned_down}.
nlohmann::json placement_to_json(const Placement& placement, const nlohmann::json& turned_down);

// Whether the chosen candidate must be woken before it is asked: it is asleep, its power allows a
// wake and its report names an address that reads.
std::optional<std::array<uint8_t, 6>> wake_address_to_use(const PeerCandidate& candidate, bool long_job);

}  // namespace sivo::mesh
