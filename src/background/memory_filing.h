// The memory filing task: a chat turn that saved memories leaves its account with the chat state
// and wakes this task. Once no chat turn is in flight it runs one librarian filing pass per account
// asked for, on the blocking pool. The pass's main-lane call also goes through the node's work
// admission, so a turn that starts meanwhile comes first (a call that stands down leaves the
// entries for the next pass or the idle upkeep).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "server/task_runner.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::background {

// How long the task sleeps when nobody wakes it.
inline constexpr std::chrono::hours kMemoryFilingIdleSleep{1};
// How often it looks again while chat turns are in flight.
inline constexpr std::chrono::milliseconds kMemoryFilingTurnPoll{250};

boost::asio::awaitable<void> run_memory_filing(std::shared_ptr<server::AppState> state,
                                               server::TaskScope& scope);

}  // namespace sivo::background
