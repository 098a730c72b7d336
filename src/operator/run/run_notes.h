// Run notes: one append-only JSON-lines file per account and task in the data folder, holding
// what a run set out to do, what it wrote, what evidence it left and how it ended, so a later run
// of the same task can pick it up. Each line is {"at": seconds, "kind": text, "text": text}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::operator_ {

inline constexpr std::string_view kRunNotesFolder = "operator-runs";
inline constexpr size_t kRunNoteTextChars = 400;

// "<account>-<hash>.jsonl": the task hash with every character other than an ASCII letter, digit or
// '-' made '_', cut to 64 characters ("run" when nothing but '_' is left). Two accounts never share
// a file for the same task.
std::string run_notes_file_name(int64_t account_id, std::string_view task_hash);
// <data_dir>/operator-runs/<file name>.
std::filesystem::path run_notes_path(const std::filesystem::path& data_dir, int64_t account_id,
                                     std::string_view task_hash);

// Appends one note: the text trimmed, line breaks made spaces, past 400 characters cut with " ..."
// after it. A text that trims to nothing writes nothing. The folder is made when missing; a line
// an earlier writer left unended is ended first. False when nothing was written.
bool append_run_note(const std::filesystem::path& path, std::string_view kind, std::string_view text);

// The notes files of a folder other than the current run's own: each entry whose extension is
// "jsonl" in any letter case and whose modification time can be read, with that time, in listing
// order. Entries that cannot be read are skipped.
std::vector<std::pair<std::filesystem::path, std::filesystem::file_time_type>> list_other_run_logs(
    const std::filesystem::path& folder, const std::filesystem::path& current_log);

// Keeps the notes folder small: past 99 other notes files, each older one that is empty or whose
// last note says the run finished is deleted (the newest 99 and every unfinished one stay). The
// current run's own file is never a candidate: it holds what an earlier run of the same task left,
// which the starting run reads right after.
void prune_run_notes_folder(const std::filesystem::path& folder, const std::filesystem::path& current_log);

}  // namespace sivo::operator_
