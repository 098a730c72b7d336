// A run's lesson: distilled from its outcome into one learning entry, recorded into the learning
// store (merged into an entry of the same wording, rewriting an entry of the same task, or
// appended with the least worth dropped), and the outcome credited once per run to the lessons
// that were injected into its prompts. Wordings are compared with throw-away workspace paths
// scrubbed and punctuation and case set aside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/learning_store.h"

namespace sivo::operator_ {

// Text of a guard that stopped a run (a loop, a budget, the operator's own final-status line).
bool is_guard_kill_text(std::string_view text);
bool has_guard_kill_line(std::string_view text);
// The earliest "/private/tmp/…" or "/tmp/…" path that starts the text or follows white space or
// an opening punctuation mark.
std::optional<size_t> find_workspace_literal(std::string_view text);
std::string scrub_workspace_literals(std::string_view text);
std::string normalize_lesson_words(std::string_view text);
// "lv1_" and the FNV-1a 64 hash of the scrubbed, normalised wording.
std::string lesson_fingerprint(std::string_view text);
std::string lesson_key_words(std::string_view text);
std::string task_label(std::string_view text);

// Puts a freshly distilled entry into the store.
void record_lesson(LearningStore& store, SessionLearning entry, uint64_t now_secs);

// Credits one run's outcome to the injected entries; a run key credits each wording once.
void apply_lesson_credit(std::vector<SessionLearning>& entries, std::string_view run_key,
                         const std::vector<std::string>& injected_ids, std::string_view kind,
                         uint64_t now_secs);
// A win or a loss; an active entry that never won and lost four times retires.
void credit_lesson_outcome(std::vector<SessionLearning>& entries, std::string_view run_key,
                           const std::vector<std::string>& injected_ids, bool succeeded, uint64_t now_secs);
void credit_guard_kill(std::vector<SessionLearning>& entries, std::string_view run_key,
                       const std::vector<std::string>& injected_ids, uint64_t now_secs);

std::optional<FailureMode> classify_failure(const std::vector<std::string>& errors);
std::optional<std::string> first_usable_error_line(std::string_view text);
// The entry a run's outcome teaches ("success", "failure" or "partial").
SessionLearning distill_lesson(std::string_view task, std::string_view outcome,
                               const std::vector<std::string>& tools, const std::vector<std::string>& errors,
                               uint64_t now_secs);
bool is_guard_kill_outcome(std::string_view outcome, const std::optional<std::string>& guard_kill_reason);
// "success" for "done", "failure" for "error", "failed" and "timeout", "partial" for anything else.
std::string_view outcome_label(std::string_view final_status);

// What the end of a run knows of it for its lesson.
struct RunLessonFacts {
  std::string task;
  std::string final_status;
  std::vector<std::string> tools;
  std::vector<std::string> errors;
  std::optional<uint64_t> conversation_id;
  std::optional<uint64_t> duration_ms;
  std::vector<std::string> success_commands;
  std::optional<std::string> guard_kill_reason;
  std::vector<std::string> injected_ids;
  std::string run_key;  // "run_{id}" of the run; empty when it has none
};

// The run-end recording into a loaded store: the lesson distilled and recorded, and unless the run
// was partial, its outcome credited to the injected lessons.
void record_run_lesson_into(LearningStore& store, const RunLessonFacts& facts, uint64_t now_secs);

}  // namespace sivo::operator_
