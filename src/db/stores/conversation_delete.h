// Deleting a conversation with everything that hangs on it, table by table, under one writer hold.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// Empties the dependent tables (messages and their index rows, transcripts, snapshots, usage,
// operator events, sessions and resume states, client turns, commitments, worklog) and then
// deletes the conversation row. A table that does not exist is passed over; any other failure
// stops the cascade with "<statement>: <message>", leaving what was deleted deleted.
Status delete_conversation_cascade(Database& db, int64_t conversation_id);

}  // namespace sivo::db
