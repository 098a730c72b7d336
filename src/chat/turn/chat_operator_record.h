// The live operator record as the chat's runs take and leave it: the relay of a turn handed to the
// operator, and a pass of a standing mandate's loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "operator/door/jobs.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// Claims the live record for the chat's run `session` of the account in the conversation: none
// when it now holds the run, else the session id of the run that holds it. A `replaceable` run
// gives leave to be taken over by the person's next message; a run that is not replaceable takes
// over such a run.
std::optional<std::string> claim_chat_run_record(server::AppState& state, const std::string& session,
                                                 const std::string& task, int64_t conversation_id,
                                                 int64_t account_id, bool replaceable);

// The live record takes the end of the run when it still holds it; the job pump may then start
// what waited.
void close_chat_run_record(server::AppState& state, const std::string& session,
                           const operator_::OperatorResult& result);

}  // namespace sivo::chat
