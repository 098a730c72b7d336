// The swarm route family: creating a pipeline or operator job, listing, reading and clearing the
// caller's jobs (the owner's: all), and following one job by its event feed (pages behind a
// sequence cursor) or as a chat transcript. Another account's job is "job not found".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "db/stores/shared_records.h"
#include "server/route_table.h"

namespace sivo::api::swarm_routes {

server::RouteTable routes();

// One page of the job's events after `after_seq` (at most `limit`, 1 to 1000), with the cursor
// keys the feed answers ("last_seq", "tail", "has_more", "terminal_seq", ...).
nlohmann::json job_event_page(const db::SwarmJob& job, uint64_t after_seq, uint64_t limit);

// The job as a chat transcript: the goal, one message per event with text, and a status line
// while no assistant message has come back.
nlohmann::json job_chat_transcript(const db::SwarmJob& job, uint64_t content_max_chars, uint64_t limit);

}  // namespace sivo::api::swarm_routes
