// The operator route family: handing a task to the operator as a queued job or a named session,
// the operator's status (of one job, one session, or its current work), and the cancel of a named
// session. Every job and session answers only to the account it was started for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/route_table.h"

namespace sivo::db {
class Database;
}

namespace sivo::api::operator_routes {

// The stored value of an approval decision: "allow" for allow_once, allow and allow_always,
// "eject", else "deny" (matched exactly).
std::string approval_value(std::string_view decision);
// Stores the account's answer to a held call (and, for allow_always, the standing consent of the
// tool's kind unless it reaches outside); the stored value.
std::string record_operator_approval(db::Database& db, int64_t account_id, const std::string& request_id,
                                     const std::string& decision);

server::RouteTable routes();

}  // namespace sivo::api::operator_routes
