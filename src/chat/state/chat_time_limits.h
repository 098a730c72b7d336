// Chat request time limits: a request that sat queued too long is refused only when the wait is
// explained by the machine having slept (no work, lane loading or watchdog tick after it was
// queued); and the seconds a non-streamed reply may take.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/time.h"

namespace sivo::chat {

// Unix milliseconds of the latest event of each kind (0 before the first). Plain values: a slightly
// old reading only moves the decision by one event.
struct ChatActivityStamps {
  std::atomic<uint64_t> work_ms{0};           // the app doing chat work (stamp_chat_work)
  std::atomic<uint64_t> lane_loading_ms{0};   // an engine lane being loaded
  std::atomic<uint64_t> watchdog_tick_ms{0};  // a tick of the lane watchdog thread
  // Until this Unix ms a chat reply is under way; background warm work keeps off the lane meanwhile.
  std::atomic<uint64_t> chat_active_until_ms{0};
};

// Stamps the work stamp with the current Unix time in milliseconds.
void stamp_chat_work(ChatActivityStamps& stamps, const Clock& clock = SystemClock::instance());

// SIVO_CHAT_STALE_REQUEST_TTL_SECS held to 15..600 (120 when unset or unparsable).
uint64_t stale_request_ttl_secs(const Env& env = ProcessEnv::instance());
// SIVO_CHAT_REPLY_BUDGET_SECS; 60 when unset, unparsable or outside 5..300.
uint64_t read_chat_reply_budget_secs(const Env& env = ProcessEnv::instance());

// Nothing when the request is answered; the refusal text when it went stale while the app slept.
std::optional<std::string> check_stale_chat_request(std::optional<uint64_t> queued_at_ms,
                                                    const ChatActivityStamps& stamps,
                                                    const Clock& clock = SystemClock::instance(),
                                                    const Env& env = ProcessEnv::instance());

}  // namespace sivo::chat
