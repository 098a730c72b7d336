// The embedded schema: the script that every open runs as one batch, and the table definitions
// that their owners (and the open-time upgrades) run on their own when a table may be missing.
#pragma once

#include "core/result.h"
#include "db/connection_guard.h"

namespace sivo::db {

// The schema script: every statement is harmless on a current file, except that the replication
// triggers are made again. A failing statement ends the batch; its error is SQLite's message.
Status run_schema_script(ConnectionGuard& writer);

// Creates the table and its indexes when missing, errors ignored. The writer must be held.
void ensure_memory_embeddings_table(ConnectionGuard& writer);
void ensure_memory_edges_table(ConnectionGuard& writer);
void ensure_autonomy_project_tables(ConnectionGuard& writer);

}  // namespace sivo::db
