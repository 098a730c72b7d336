// The Authorization value of the operator's calls into the node's own routes: a short-lived
// bearer token for the run's account (its user name as the subject), so a route sees the same
// account the run works for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/database.h"
#include "operator/run/node_reach.h"

namespace sivo::operator_ {

// "Bearer <token>", or empty when no token can be issued (no signing secret, unknown account).
std::string operator_bearer_header(db::Database& db, std::string_view secret, int64_t account_id,
                                   int64_t now_unix_seconds);

// The same on the node `node` reaches: its database, its signing secret and its clock; empty
// without a database or a secret.
std::string operator_bearer_header(const NodeReach& node, int64_t account_id);

}  // namespace sivo::operator_
