// Reading one page of a peer's job event feed into the local mirror job of a hand-off: where the
// cursor moves, whether the remote run is over and everything is read, and the events copied over
// (redacted, each one's data capped, agent, type and time defaulted when the peer left them out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/stores/shared_records.h"

namespace sivo::mesh {

// The most bytes of one copied event's data; more is cut at a character boundary and marked.
inline constexpr size_t kCopiedEventDataBytes = 16 * 1024;

struct FollowPage {
  int64_t new_cursor = 0;
  int64_t tail = 0;
  bool has_more = false;
  bool terminal = false;  // the remote job's status is a final one
  bool more = false;      // events are still to be read (has_more, or the terminal event not reached)
  bool progress = false;  // the page moved the cursor
  std::string status;
  std::vector<db::SwarmEvent> events;
};

// The sequence number of one feed event: its "seq" when that is an unsigned integer.
std::optional<int64_t> event_seq(const nlohmann::json& event);

// The page as read from `cursor`; `now` stamps an event without a time; `is_terminal` tells a final
// status.
FollowPage read_follow_page(const nlohmann::json& page, int64_t cursor, std::string_view now,
                            const std::function<bool(std::string_view)>& is_terminal);

// The event a hand-off adds to its jobs: agent "mesh", type "mesh_handoff", data {"type":
// "mesh_handoff", "state": state, every member of `extra`}.
db::SwarmEvent mesh_handoff_event(std::string_view state, const nlohmann::json& extra, std::string_view now);

}  // namespace sivo::mesh
