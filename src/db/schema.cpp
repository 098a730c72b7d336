#include "db/schema.h"

#include "sivo_db_embedded.h"
#include "db/statement.h"

namespace sivo::db {

Status run_schema_script(ConnectionGuard& writer) {
  // The parts form one batch: each runs only when the one before it succeeded.
  if (auto status = exec_batch(writer.get(), schema_sql::accounts_chat_memory_sql()); !status) return status;
  if (auto status = exec_batch(writer.get(), schema_sql::memory_embeddings_sql()); !status) return status;
  return exec_batch(writer.get(), schema_sql::operator_workspace_handoff_sql());
}

void ensure_memory_embeddings_table(ConnectionGuard& writer) {
  exec_guarded(writer.get(), schema_sql::memory_embeddings_sql());
}

void ensure_memory_edges_table(ConnectionGuard& writer) {
  exec_guarded(writer.get(), schema_sql::memory_edges_sql());
}

void ensure_autonomy_project_tables(ConnectionGuard& writer) {
  exec_guarded(writer.get(), schema_sql::autonomy_projects_sql());
}

}  // namespace sivo::db
