#include "db/memory/memory_schema.h"

#include "db/memory/memory_entries.h"
#include "db/memory/memory_term_index.h"
#include "db/statement.h"

namespace sivo::db {

void ensure_memory_sections_schema(ConnectionGuard& writer) {
  // Sections belong to one account: each account files its own wheel.
  exec_guarded(
      writer.get(),
      "CREATE TABLE IF NOT EXISTS memory_sections (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT "
      "NULL DEFAULT 1, scope TEXT NOT NULL DEFAULT 'general', parent_id INTEGER REFERENCES "
      "memory_sections(id) ON DELETE SET NULL, name TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT "
      "(datetime('now')), UNIQUE(user_id, scope, name));");
  exec_guarded(writer.get(), "ALTER TABLE memory_sections ADD COLUMN user_id INTEGER NOT NULL DEFAULT 1;");
  exec_guarded(
      writer.get(),
      "CREATE INDEX IF NOT EXISTS idx_memory_sections_scope ON memory_sections(user_id, scope, parent_id);");
  exec_guarded(writer.get(), "ALTER TABLE memory ADD COLUMN section_id INTEGER;");
  exec_guarded(writer.get(), "ALTER TABLE memory ADD COLUMN recall_count INTEGER NOT NULL DEFAULT 0;");
  exec_guarded(writer.get(), "ALTER TABLE memory ADD COLUMN last_recalled_at TEXT;");
  exec_guarded(writer.get(), "ALTER TABLE memory ADD COLUMN salience REAL NOT NULL DEFAULT 1.0;");
  exec_guarded(writer.get(), "CREATE INDEX IF NOT EXISTS idx_memory_section ON memory(section_id);");
  // The searches read an account's newest entries, pinned first: this order without a sort.
  exec_guarded(writer.get(),
               "CREATE INDEX IF NOT EXISTS idx_memory_user_rank ON memory(user_id, pinned, updated_at);");
}

void ensure_memory_inbox_table(ConnectionGuard& writer) {
  exec_guarded(
      writer.get(),
      "CREATE TABLE IF NOT EXISTS memory_inbox (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT "
      "NULL DEFAULT 1, source TEXT NOT NULL DEFAULT 'user', content TEXT NOT NULL, media_path TEXT, "
      "media_kind TEXT, status TEXT NOT NULL DEFAULT 'pending', memory_id INTEGER, created_at TEXT NOT NULL "
      "DEFAULT (datetime('now')));"
      "CREATE INDEX IF NOT EXISTS idx_memory_inbox_status ON memory_inbox(user_id, status);");
  exec_guarded(writer.get(), "ALTER TABLE memory ADD COLUMN media_path TEXT;");
  // When the librarian's judge last gave a judgment on the item: a judged item is not asked again.
  exec_guarded(writer.get(), "ALTER TABLE memory_inbox ADD COLUMN judged_at TEXT;");
}

void ensure_librarian_pairs_table(ConnectionGuard& writer) {
  exec_guarded(writer.get(),
               "CREATE TABLE IF NOT EXISTS librarian_pairs (id INTEGER PRIMARY KEY AUTOINCREMENT, "
               "memory_text TEXT NOT "
               "NULL, scope TEXT NOT NULL, section TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT "
               "(datetime('now')));");
}

void ensure_memory_store_tables(ConnectionGuard& writer) {
  ensure_memory_sections_schema(writer);
  ensure_memory_inbox_table(writer);
  ensure_memory_history_table(writer);
  ensure_librarian_pairs_table(writer);
  ensure_memory_term_index(writer);
  // The embedding search reads an account's newest vectors of one model with what identifies
  // each stored vector (row, text hash, date): this order from the index alone, without a sort
  // and without touching the rows that hold the vectors.
  exec_guarded(writer.get(), "DROP INDEX IF EXISTS idx_memory_embeddings_recent;");
  exec_guarded(
      writer.get(),
      "CREATE INDEX IF NOT EXISTS idx_memory_embeddings_stamp ON memory_embeddings(user_id, model_id, "
      "updated_at, memory_id, text_hash);");
}

}  // namespace sivo::db
