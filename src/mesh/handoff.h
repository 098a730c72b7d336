// The sending side of a hand-off to another of the person's devices: which device a request names,
// the request a peer's POST /api/mesh/handoff/run takes, and what the peer's answer means. The
// callers (the chat's device actions among them) decide what to do with each outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/result.h"
#include "mesh/paired_peers.h"

namespace sivo::mesh {

// One device a request may name, in the caller's order.
struct HandoffDevice {
  std::string id;
  std::string name;
  std::string platform;
};

struct DeviceResolution {
  enum class Kind { found, ambiguous, none };
  Kind kind = Kind::none;
  size_t index = 0;                // the device, when found
  std::string matched_by;          // "id", "name" or "class", when found
  std::vector<std::string> names;  // every candidate's name as stored, when ambiguous
};

// Which device `requested` names, compared in normal form (lower case, single blanks): the first
// device with that id; else the devices with that name; else those with a name holding its words
// in order; else those of that class (the platform's first word, before "/", "-" or a blank, with
// "mac" for macOS and "iphone" for iOS). More than one candidate at a step is ambiguous.
DeviceResolution resolve_target_device(std::string_view requested, const std::vector<HandoffDevice>& devices);

// The words a platform text gives its device: "macos-arm64" gives "macos" and "mac".
std::vector<std::string> device_class_words(std::string_view platform);

struct HandoffRequest {
  std::string task;
  std::string weight = "light";  // "light" or "agentic"
  std::string origin_device_id;
  std::string origin_device_name;
  int64_t origin_job_id = 0;  // the sender's job the work belongs to; 0 for none
  std::string request_id;     // a fresh UUID per hand-off: the peer knows a repeat by it
};
// The request as the peer reads it, its members in a fixed order.
nlohmann::ordered_json handoff_request_json(const HandoffRequest& request);

// One delivery's result. Accepted carries the peer's job and how it names itself; every other kind
// carries one text that the callers quote.
struct HandoffOutcome {
  enum class Kind { accepted, refused, conflict, unreachable, unresolved };
  Kind kind = Kind::unresolved;
  int64_t job_id = 0;
  std::string device_id;
  std::string device_name;
  std::string text;
  bool accepted() const { return kind == Kind::accepted; }
};
// "accepted", "refused", "conflict", "unreachable" or "unresolved".
std::string_view handoff_outcome_word(HandoffOutcome::Kind kind);

// The answer's trimmed "reason" when it has one; without a "reason" member its trimmed "error";
// else `fallback`. A "reason" that is present but blank or not text does not fall back to "error".
std::string handoff_refusal_text(const nlohmann::json& body, std::string_view fallback);

// What a peer's answer means, its body read first whatever the status: an unreadable body is
// unresolved; 409 a conflict when it says "conflict": true, else a refusal; 5xx unresolved; 2xx
// accepted when it names a job of 1 or more, else unresolved; any other status unreachable.
HandoffOutcome classify_handoff_answer(int status, std::string_view body);

// A JSON POST to one of the person's paired devices: (base URL, trailing "/" cut) + `path`, the
// peer token as bearer, the JSON text `body`, within `limit`, never through a proxy. Every call this device makes to a
// peer's routes goes through here. The answer's status and body, whatever the status; the
// transport's error when none came. Blocking.
std::expected<HttpResponse, HttpError> post_to_peer(HttpClient& client, std::string_view base_url,
                                                    std::string_view path, std::string_view token,
                                                    std::string body, std::chrono::milliseconds limit);

// Delivers the request: POST (base URL, trailing "/" cut) + "/api/mesh/handoff/run" with the peer
// token as bearer, within `limit`. A connection that cannot be made is unreachable; any other
// transport failure (a time-out) unresolved, since the peer may have taken the work. Blocking.
HandoffOutcome post_handoff_request(HttpClient& client, std::string_view base_url, std::string_view token,
                                    const HandoffRequest& request, std::chrono::milliseconds limit);

// What the peer says of a request this device sent it (GET /api/mesh/handoff/admission): it has it
// as a job, it never got it, or nobody can tell (`error` says why).
struct PeerAdmission {
  enum class Kind { admitted, not_admitted, error };
  Kind kind = Kind::error;
  int64_t job_id = 0;
  std::string device_id;
  std::string device_name;
  std::string error;
};
// What an answer of the admission route means: "admitted" must be a boolean, and an admitted
// request must name its job (1 or more).
PeerAdmission classify_admission_answer(int status, std::string_view body);
// Asks the peer whether it admitted `request_id` from `origin_device_id`: at most `tries` tries of
// `limit` each, `pause` apart; only a try that ended in an error is repeated. Blocking.
PeerAdmission ask_peer_admission(HttpClient& client, std::string_view base_url, std::string_view token,
                                 std::string_view origin_device_id, std::string_view request_id,
                                 std::chrono::milliseconds limit = std::chrono::seconds(3), int tries = 2,
                                 std::chrono::milliseconds pause = std::chrono::milliseconds(600));

// One page of a peer's job event feed (GET /api/swarm/jobs/{job}/events?after_seq=&limit=), as
// JSON; the error reads "could not be reached (...)", "answered <status>" or "sent something that
// was not an answer (...)". Blocking.
Result<nlohmann::json> fetch_peer_job_events(HttpClient& client, std::string_view base_url,
                                             std::string_view token, int64_t remote_job, int64_t after_seq,
                                             int limit, std::chrono::milliseconds time_limit);

// One child of a fan-out offered to the peer it names: the answer object the fan-out reports
// ({"device": the peer's id, "accepted": true, "remote_job_id"}, {"device", "accepted": false,
// "refused"} or {"device", "accepted": false, "not_taken": "unreachable" | "unresolved" |
// "conflict", "detail"}), the outcome and the fresh request id it went under (an unresolved offer
// is settled by asking the peer about that id).
struct ChildHandoff {
  nlohmann::json answer;
  HandoffOutcome outcome;
  std::string request_id;
};
// Nothing when no peer of `peers` has exactly the id `device_id`; `request_id` is a fresh id of the
// caller's. Blocking.
std::optional<ChildHandoff> fanout_child_handoff(HttpClient& client, const std::vector<PairedPeer>& peers,
                                                 std::string_view device_id, std::string_view task,
                                                 bool agentic, std::string_view own_device_id,
                                                 std::string_view own_device_name,
                                                 std::string_view request_id,
                                                 std::chrono::milliseconds limit);

}  // namespace sivo::mesh
