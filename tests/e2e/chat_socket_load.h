// Many chat sessions at once against the node of the chat socket suite, each on a conversation of
// its own with a marker of its own in its client message ids and texts. The run reads every turn
// to its "done" and reports what went wrong (a turn without exactly one "done", an event of
// another session, a conversation holding words that are not its own) with the timing figures.
// The load test asserts on the faults; the load benchmark prints the figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat_socket_node.h"

namespace sivo::e2e {

// How many sessions chat at once, how many turns each takes, and the bound of the whole run.
struct LoadShape {
  int sessions = 0;
  int turns_per_session = 0;
  std::chrono::milliseconds wall_limit{};
};

struct LoadReport {
  int sessions = 0;
  int turns = 0;
  int completed = 0;
  int64_t first_token_p50_ms = -1;
  int64_t first_token_p95_ms = -1;
  int64_t done_p50_ms = -1;
  int64_t done_p95_ms = -1;
  int64_t total_ms = 0;
  int64_t turns_per_minute = 0;     // completed turns over the run's wall time
  std::vector<std::string> faults;  // one line each, naming the session

  // One line beginning "[load]" with the figures.
  std::string figures_line() const;
};

class ChatSocketLoadNode : public ChatSocketNode {
 protected:
  // Runs the shape on the suite's node; sessions and conversations are made first, then the
  // clock starts and every session sends its turns one after another.
  static LoadReport run_load(const LoadShape& shape);
  // The time from send to "done" of one turn alone on a fresh conversation; nothing when no
  // "done" came within `limit`.
  static std::optional<std::chrono::milliseconds> single_turn(std::chrono::milliseconds limit);
};

}  // namespace sivo::e2e
