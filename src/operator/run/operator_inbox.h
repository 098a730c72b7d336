// The operator inbox: messages left for operator runs, kept as a JSON list under the owner's
// "operator_inbox" setting, each {"msg", "to" (the session it is for, optional), "at" (Unix ms, 0
// when unknown)}. A starting run prunes it: what is addressed to its own session, what is older than
// six hours, and everything but the newest 200.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

inline constexpr int64_t kInboxMaxAgeMs = 21'600'000;
inline constexpr size_t kInboxKept = 200;

// The pruned list; none when the stored value is not a JSON list (it is then left as it is).
std::optional<nlohmann::json> prune_operator_inbox(std::string_view stored, std::string_view session_id,
                                                   int64_t now_ms);
// Reads, prunes and writes the value back only when it changed, and only over the very value it
// read, so a message another writer added meanwhile is never lost. True when it wrote.
bool prune_stored_operator_inbox(db::Database& db, std::string_view session_id, int64_t now_ms);

}  // namespace sivo::operator_
