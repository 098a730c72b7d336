// The memory store's own tables beside `memory`: sections (per account), the inbox, the history of
// superseded values and the librarian's filing pairs, with the columns `memory` gains for them
// (section_id, media_path). Database::open makes them; the "ensure" steps stay harmless to repeat.
#pragma once

#include "db/connection_guard.h"

namespace sivo::db {

// Each statement on its own, errors ignored. The writer must be held.
void ensure_memory_sections_schema(ConnectionGuard& writer);
void ensure_memory_inbox_table(ConnectionGuard& writer);
void ensure_librarian_pairs_table(ConnectionGuard& writer);
// All of the above and memory_history: what the open makes.
void ensure_memory_store_tables(ConnectionGuard& writer);

}  // namespace sivo::db
