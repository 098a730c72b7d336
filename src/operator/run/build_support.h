// The build task's small support operations: its code-task test, the digest of a task's working
// notes and whether a run resumes from it, the cross-file rename test, bounded repair rounds, the
// verification commands that fit the changed files, and the task's goal root and ledger rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/run_context.h"

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

// A source file named, a path named while the read does not say no files change, or a program or
// service to make.
bool is_code_task(std::string_view core_request, const RequestRead& read);

struct RunNotesDigest {
  std::string goal;
  std::vector<std::string> plan, done, blocked, unblocked, handles;
  std::optional<std::string> next;
  size_t facts = 0;
  size_t skipped = 0;
  size_t sessions = 0;
  bool finished = false;
};
// What a notes file says; the empty digest when it cannot be read.
RunNotesDigest read_run_notes_summary(const std::filesystem::path& path);
// Unfinished notes with some plan, progress, blocker, handle or next step (a goal alone is not).
bool notes_resumable(const RunNotesDigest& digest);

bool request_asks_cross_file_rename(std::string_view core_request);

struct RoundCounter {
  uint32_t used = 0;
  uint32_t limit = 0;
};
// Takes one more round while any is left.
bool next_round(RoundCounter& counter);

// The commands whose program fits the languages of the changed files (or has no language), each
// once, in order; all of them when no changed file has a known language.
std::vector<std::string> project_verification_commands(const std::vector<std::string>& commands,
                                                       const std::vector<std::string>& changed_files);

// The operator agent's model from the account's "agents" setting (each account keeps its own agent
// list): the first usable of online_model, cloud_model and model of the entry with id "operator"
// (blank, "local" and "auto" are not usable).
std::optional<std::string> operator_agent_model(db::Database& db, int64_t account);

// The task's objective root in goal_nodes, made once per hash (the title its first 400 characters).
void ensure_goal_root(db::Database& db, std::string_view task_hash, std::string_view task);
// One active ledger row per task, type, summary (its first 500 characters) and file: inserted the
// first time, its time and given check values refreshed after.
void record_ledger_entry(db::Database& db, std::string_view task_hash, std::string_view entry_type,
                         std::string_view summary, const std::optional<std::string>& file_path,
                         const std::optional<std::string>& check_command,
                         const std::optional<std::string>& check_result);

}  // namespace sivo::operator_
