// Workspaces: one piece of work keyed on the folders it landed in. Operator events are filed into
// them (folders, files, checks, the run and the chat it was asked in), and a finished run closes
// into its workspace, which may then be named from what it produced, given a home folder in the
// projects folder, and described in the readable records on disk.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "db/connection_guard.h"
#include "db/database.h"
#include "db/stores/workspace_paths.h"

namespace sivo::db {

inline constexpr size_t kMaxWorkspaceItemTextChars = 400;

// Inserts or updates one item of (workspace, kind, ref): a blank ref does nothing; display and
// note are cut to 400 characters and replace the stored ones only when not empty; ok always.
// Errors are ignored.
void upsert_workspace_item(ConnectionGuard& writer, int64_t workspace_id, std::string_view kind,
                           std::string_view ref, std::string_view display, std::string_view note, bool ok);

// The workspace that holds the run item of this session; nothing for a blank id.
std::optional<int64_t> workspace_for_run(ConnectionGuard& writer, std::string_view session_id);

// Files what one (already redacted) operator event tells about a run: build_dir, files_changed,
// final_report.files/verification/status/original_request, and the top-level status. Finds the
// run's workspace (by its run item, by one of its folders, or by the family of a folder in the
// projects folder, all within the conversation's account) or creates one when the event names a
// folder or a file. Every failure is silent.
void file_workspace_event(Database& db, const WorkspacePlaces& places, int64_t conversation_id,
                          std::string_view session_id, const nlohmann::json& payload);

// Closes a run into its workspace: the run's note and the workspace's status take the status, its
// summary the (already redacted) summary. A workspace without a known name may take one from its
// files, one without a home folder gets one in the projects folder; then its record
// "what-happened-here.md" and the projects folder's index "what-sivo-has-built.md" are rewritten.
// A run that never filed anything has no workspace and changes nothing.
void finish_workspace_run(Database& db, const WorkspacePlaces& places, std::string_view session_id,
                          std::string_view status, std::string_view summary);

}  // namespace sivo::db
