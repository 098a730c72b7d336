// The context settings of the operator agent as the operator's local-lane call reads them: the
// entry with id "operator" of the stored agents list, or the built-in operator agent when the
// list is missing, unreadable or has no such entry.
#pragma once

#include <string_view>

#include "context/context_plan.h"
#include "core/request_context.h"
#include "core/time.h"

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

// From the text of the settings key `agents` (a JSON array of agent records); nothing stored is
// the empty view.
context::ContextSettings operator_agent_context_settings(std::string_view stored_agents, const Clock& clock);

// The same from the account's stored agents list.
context::ContextSettings stored_operator_agent_context_settings(db::Database& db,
                                                                const RequestContext* request,
                                                                const Clock& clock);

}  // namespace sivo::operator_
