// The memory upkeep task: while the app is quiet (no new chat message for three checks in a row)
// and at most once an hour, it has the librarian judge the memory inbox and file unfiled memories,
// and lets go of the owner's memories whose lease has run out; pinned memories stay whatever their
// lease says.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "db/database.h"
#include "memory/librarian_services.h"
#include "server/task_runner.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::background {

inline constexpr std::chrono::seconds kMemoryUpkeepCheckGap{120};
inline constexpr int kMemoryUpkeepQuietChecks = 3;
inline constexpr std::chrono::seconds kMemoryUpkeepRunGap{3600};

// What the task remembers between checks.
struct MemoryUpkeepGate {
  std::optional<int64_t> last_seen_message;
  int quiet_checks = 0;
  std::optional<std::chrono::steady_clock::time_point> last_run;
};
// One check at `now`: the upkeep runs after three checks without a new message, at most once per
// hour, and only when something is unfiled, pending in the inbox or past its lease. True when it ran.
// Without `librarian` the inbox and the unfiled memories are left alone.
bool memory_upkeep_check(MemoryUpkeepGate& gate, db::Database& db, int64_t account_id,
                         std::chrono::steady_clock::time_point now,
                         const memory::LibrarianServices* librarian = nullptr);

// Deletes the account's unpinned memories (and their vectors) whose lease has run out, and logs
// which (ids and dates, never their text); the number deleted.
int64_t let_go_of_expired_memories(db::Database& db, int64_t account_id);

boost::asio::awaitable<void> run_memory_upkeep(std::shared_ptr<server::AppState> state,
                                               server::TaskScope& scope);

}  // namespace sivo::background
