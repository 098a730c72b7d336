// The SQL files of schema/, embedded at build: each accessor returns one file's text.
#pragma once

#include <string_view>

namespace sivo::db::schema_sql {

std::string_view accounts_chat_memory_sql();
std::string_view operator_workspace_handoff_sql();
std::string_view reminders_sql();
std::string_view identity_samples_sql();
std::string_view memory_embeddings_sql();
std::string_view memory_edges_sql();
std::string_view autonomy_projects_sql();
std::string_view commitments_worklog_sql();
std::string_view conversation_worklog_widening_sql();
std::string_view messages_fts_sql();

}  // namespace sivo::db::schema_sql
