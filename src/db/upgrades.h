// Open-time upgrades: the guarded statements that bring a file written by any earlier release to
// the current shape. There is no stored schema version; every open runs every statement again,
// each harmless when already applied, with its error dropped. Also the named places where the
// open-time data repairs and the memory consolidation run.
#pragma once

#include "db/connection_guard.h"

namespace sivo::db {

class Database;

// Columns that the schema script indexes, added to older tables before the script runs. On a new
// file every one fails (no such table) and the script makes the tables whole.
void upgrade_before_schema(ConnectionGuard& writer);

// Everything after the schema script: added columns, tables the script does not make, the
// full-text index, the worklog widening, the data repairs, and "PRAGMA optimize;".
void upgrade_after_schema(ConnectionGuard& writer);

// Rebuilds a conversation_worklog of the older one-item-per-chat shape (no work_key column) in the
// current shape, keeping every row. On failure it rolls back, says so on standard error, and the
// table keeps its old shape.
void widen_conversation_worklog(ConnectionGuard& writer);

// Data repairs, each run at its place in upgrade_after_schema(). Not filled in yet: they stay
// empty until the code they depend on (redaction, the memory model) exists.
//   backfill_memory_created_at: memory rows without created_at take their updated_at, written
//     with sync_applying_depth raised so the backfill does not travel to other devices.
//   mark_operator_conversations: chats that hold an operator run get conv_type 'operator'.
//   redact_operator_session_summaries: credential-looking lines in stored run summaries.
//   repair_memory_rows: memory type renames, unpinning and removal of probe entries.
void backfill_memory_created_at(ConnectionGuard& writer);
void mark_operator_conversations(ConnectionGuard& writer);
void redact_operator_session_summaries(ConnectionGuard& writer);
void repair_memory_rows(ConnectionGuard& writer);

// The memory consolidation that open runs on the finished handle, taking the writer per phase:
// project and chat digests, shared-term and typed memory edges. Not filled in yet.
void consolidate_memory(Database& db);

}  // namespace sivo::db
