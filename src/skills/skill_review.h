// The background skill review: after an operator run that was not small, a model is asked whether
// the run taught something reusable (a workflow that worked, or a failure pattern to avoid) and,
// when it answers with a name and a document, the document becomes a learned skill. The run's
// inputs are redacted before the model sees them, and the written text passes the
// learned-instruction screen (`skill_manage`'s own). Nothing waits for the review; its failures are
// one log line each.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::skills {

inline constexpr std::string_view kRecentlyLearnedSkillsKey = "recently_learned_skills";
inline constexpr size_t kRecentlyLearnedKept = 10;

// The owner's recently learned skill names: the setting's JSON list of texts; anything else, or no
// setting, reads as none.
std::vector<std::string> recently_learned_skills(db::Database& db);

struct SkillReviewInput {
  std::string status;  // the run's final status: "done", "error" or another word
  std::string task;
  std::string summary;
  std::vector<std::string> files_changed;
  uint32_t iterations = 0;
};

// A review is worth its model call for a run that ended done or in error and was not small
// (fewer than 3 iterations and fewer than 2 changed files).
bool review_is_due(const SkillReviewInput& input);

// "success", "failure" or "partial".
std::string review_outcome_word(std::string_view status);
std::string review_system_prompt();
// The model request: the reviewer's prompt and the run's outcome, task (400 characters), summary
// (2000) and changed files, each redacted.
nlohmann::json review_request_body(const SkillReviewInput& input);

// The trimmed text between <tag> and </tag>; empty when either is missing.
std::string extract_tagged_text(std::string_view text, std::string_view tag);

struct SkillReviewServices {
  db::Database* database = nullptr;
  const Env* env = nullptr;
  std::function<boost::asio::awaitable<Result<nlohmann::json>>(nlohmann::json)> call_model;
  std::function<void(nlohmann::json)> publish;  // the run's operator events
  // Runs the reply's file and database work off the io threads; empty: in place.
  std::function<boost::asio::awaitable<void>(std::function<void()>)> offload;
};

// Applies a reply: writes the skill, counts its patch, sends "skill_review_done" and keeps the
// name among the recently learned ones. The name written, or nothing (logged where it failed).
std::optional<std::string> apply_review_reply(const SkillReviewServices& s, std::string_view reply);

// The whole review: the model call, then `apply_review_reply` on its answer.
boost::asio::awaitable<void> run_skill_review(SkillReviewServices s, SkillReviewInput input);

}  // namespace sivo::skills
