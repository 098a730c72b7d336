// Open-time upgrades: the guarded statements that bring a file written by any earlier release to
// the current shape. There is no stored schema version; every open runs every statement again,
// each harmless when already applied, with its error dropped. Also the named places where the
// open-time data repairs and the memory consolidation run.
#pragma once

#include "core/time.h"
#include "db/connection_guard.h"

namespace sivo::db {

class Database;

// Columns that the schema script indexes, added to older tables before the script runs. On a new
// file every one fails (no such table) and the script makes the tables whole.
void upgrade_before_schema(ConnectionGuard& writer);

// Everything after the schema script: added columns, tables the script does not make, the
// full-text index, the worklog widening, the data repairs, and "PRAGMA optimize;".
void upgrade_after_schema(Database& db, ConnectionGuard& writer);

// Rebuilds a conversation_worklog of the older one-item-per-chat shape (no work_key column) in the
// current shape, keeping every row. On failure it rolls back, says so on standard error, and the
// table keeps its old shape.
void widen_conversation_worklog(ConnectionGuard& writer);

// Data repairs, each run at its place in upgrade_after_schema():
//   backfill_memory_created_at: memory rows without created_at take their updated_at, written
//     under a SyncApplyingScope so the backfill does not travel to other devices.
//   place_older_messages: messages stored before they carried their place in the order stand at
//     their ids (an answer at the place of the message it answers), once, behind a marker.
//   mark_operator_conversations: chats that hold an operator run get conv_type 'operator'.
//   redact_operator_session_summaries: credential-looking lines in stored run summaries.
//   repair_memory_rows: memory type renames, a one-time unpinning of entries that are not
//     preferences, and removal of probe entries.
void backfill_memory_created_at(Database& db, ConnectionGuard& writer);
void place_older_messages(ConnectionGuard& writer);
void mark_operator_conversations(ConnectionGuard& writer);
void redact_operator_session_summaries(ConnectionGuard& writer);
void repair_memory_rows(ConnectionGuard& writer);

// The memory consolidation, run once per start after the device row exists (not by open),
// taking the writer per phase: project and chat digests (each for the account owning the project
// or chat), shared-term and typed memory edges per account. Logs the counts when any is not 0.
struct MemoryConsolidationCounts {
  int project_digests = 0;
  int chat_digests = 0;
  int shared_term_edges = 0;
  int typed_edges = 0;
};
// The memory graph is read on `clock` (the node's). A chat's digest is keyed by the conversation's
// identity on every device (conversation_sync_identity, with `own_device_id` for the chats that
// began here); digests are derived here from the conversations this device holds and are not
// journalled for the other devices, which derive their own.
MemoryConsolidationCounts consolidate_memory(Database& db, const Clock& clock,
                                             std::string_view own_device_id);
// Chat digests keyed by a device's own conversation number (an older key) name a different chat on
// each device: they are dropped at open, and the start's consolidation writes them again.
void drop_device_numbered_chat_digests(ConnectionGuard& writer);

}  // namespace sivo::db
