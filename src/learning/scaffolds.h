// Learned prompt scaffolds: per account and class of work, the working recipe a run follows (plan
// shape, tool order, search policy, verification rituals and the rest). A new version becomes
// active only when a replay shows it beats the active one and a spent promotion receipt vouches
// for the measurement; a promoted version that fails twice under verification is retired. The
// whole store is one JSON document; this file holds its records, their strict reading and their
// writing in field order, the selection rule, the replay scoring and decision, and the prompt block.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "learning/instruction_screen.h"

namespace sivo::db {
class Database;
}

namespace sivo::learning {

inline constexpr std::string_view kUserScaffoldsKey = "sivolith_user_scaffolds_v1";
inline constexpr std::string_view kGlobalScaffoldsKey = "sivolith_global_scaffolds_v1";
inline constexpr std::string_view kPromotionRule =
    "promote only if replay has improvements, no regressions, and candidate mean/pass-count beats active; "
    "otherwise rollback";
inline constexpr std::string_view kScaffoldBlockHeading =
    "SIVOLITH PERSONAL SCAFFOLD (user-local, replay-promoted):";
inline constexpr size_t kProposalsKept = 20;
inline constexpr size_t kOutcomesKept = 80;
inline constexpr float kPassScore = 0.999F;
inline constexpr float kScoreMargin = 0.0001F;

struct ScaffoldVersion {
  std::string id;
  uint32_t version = 1;
  std::string task_class;
  std::string source;
  std::string change_summary;
  std::vector<std::string> plan_shape;
  std::vector<std::string> tool_order;
  std::string search_policy;
  std::vector<std::string> verification_rituals;
  std::vector<std::string> design_recipes;
  std::vector<std::string> app_maps;
  std::vector<std::string> user_preferences;
  uint64_t promoted_at = 0;
  uint32_t uses = 0;
  uint32_t wins = 0;
  uint32_t losses = 0;
  float reward_score = 0;
  uint32_t unverified = 0;
  bool retired = false;
  std::optional<std::string> retired_reason;
  bool operator==(const ScaffoldVersion&) const = default;
};

struct ScaffoldOutcomeRecord {
  std::string task_id;
  std::string scaffold_id;
  std::string task_class;
  uint32_t revision = 0;
  float final_score = 0;
  bool verified = false;
  std::string outcome_summary;
  uint64_t created_at = 0;
};

struct ReplayTaskScore {
  std::string task_id;
  float old_score = 0;
  float candidate_score = 0;
  bool old_pass = false;
  bool candidate_pass = false;
};

struct ReplayReport {
  std::vector<ReplayTaskScore> tasks;
  float old_mean = 0;
  float candidate_mean = 0;
  uint32_t old_passes = 0;
  uint32_t candidate_passes = 0;
  uint32_t regressions = 0;
  uint32_t improvements = 0;
};

struct ReplayDecision {
  bool promote = false;
  std::string reason;
  float old_mean = 0;
  float candidate_mean = 0;
  uint32_t regressions = 0;
  uint32_t improvements = 0;
};

struct ScaffoldProposal {
  std::string id;
  int64_t user_id = 1;
  std::string task_class;
  std::string base_id;
  std::string candidate_version_id;
  ScaffoldVersion candidate;
  ReplayReport replay;
  ReplayDecision decision;
  std::string status;
  uint64_t created_at = 0;
};

struct UserScaffoldProfile {
  int64_t user_id = 1;
  std::string task_class;
  ScaffoldVersion active;
  std::vector<ScaffoldVersion> history;
  std::vector<ScaffoldProposal> proposals;
  std::vector<ScaffoldOutcomeRecord> outcomes;
};

struct ScaffoldStore {
  uint32_t schema_version = 1;
  std::vector<UserScaffoldProfile> profiles;
};

// Reading: the document (or a version alone) from text or a parsed value; the error says where.
Result<ScaffoldStore> parse_scaffold_store(std::string_view text);
Result<ScaffoldVersion> read_scaffold_version(const nlohmann::json& value);
Result<std::vector<ReplayTaskScore>> read_replay_tasks(const nlohmann::json& value);

// Writing, fields in their order.
nlohmann::ordered_json scaffold_version_to_json(const ScaffoldVersion& v);
nlohmann::ordered_json outcome_to_json(const ScaffoldOutcomeRecord& r);
nlohmann::ordered_json proposal_to_json(const ScaffoldProposal& p);
nlohmann::ordered_json scaffold_store_to_json(const ScaffoldStore& store);

// "scaffold_base_<account>_<fnv hex of the slug>", version 1, the four-step plan shape.
ScaffoldVersion default_scaffold_version(int64_t user_id, std::string_view task_class);
// The position of the profile of exactly (user, slug of the class), or nothing.
std::optional<size_t> find_scaffold_profile(const std::vector<UserScaffoldProfile>& profiles, int64_t user_id,
                                            std::string_view task_class);
// The class's active version, else the account's "general" one, else the base for the class.
ScaffoldVersion select_active_scaffold(const std::vector<UserScaffoldProfile>& profiles, int64_t user_id,
                                       std::string_view task_class);
// The profile of (user, slug), appended with the base scaffold when missing.
UserScaffoldProfile& get_or_create_scaffold_profile(ScaffoldStore& store, int64_t user_id,
                                                    std::string_view task_class);

// The learned text of a version screened: summary, plan shape, tool order, search policy and the
// four other lists, each part after one space.
InstructionScreen screen_scaffold_version(const ScaffoldVersion& v);

ReplayReport score_replay(const std::vector<ReplayTaskScore>& tasks);
ReplayDecision decide_replay(const ReplayReport& report);

// A proposed change of a personal scaffold: lists and texts that are absent keep the active ones.
struct ScaffoldTweak {
  int64_t user_id = 1;
  std::string task_class;
  std::string change_summary;
  std::optional<std::vector<std::string>> plan_shape, tool_order;
  std::optional<std::string> search_policy;
  std::optional<std::vector<std::string>> verification_rituals, design_recipes, app_maps, user_preferences;
  std::vector<ReplayTaskScore> replay_tasks;
  std::string promotion_receipt_id;
};
// The request body read strictly (`change_summary` required); the error says why.
Result<ScaffoldTweak> read_scaffold_tweak(const nlohmann::json& body);

std::string scaffold_subject_id(int64_t user_id, std::string_view task_class);
// "sv1_" and the FNV hex of the change's account, slug, summary and lists (app maps left out).
std::string candidate_fingerprint(const ScaffoldTweak& tweak);
// Items trimmed, empty ones and repeats skipped, each cut to 600 bytes (plus "…"), at most `cap`.
std::vector<std::string> clean_learned_list(const std::vector<std::string>& items, size_t cap);
// The text of the change as sent, screened.
InstructionScreen screen_scaffold_tweak(const ScaffoldTweak& tweak);

// What the proposal's replay decides before any receipt is looked at: a quarantined change, or one
// whose replay does not promote, is refused before a receipt is spent on it.
bool tweak_would_promote(const ScaffoldTweak& tweak);
// Records the proposal in the profile (promoting the candidate when `receipt_spent` and the replay
// says promote) and returns it; the caller saves the store.
ScaffoldProposal build_scaffold_proposal(ScaffoldStore& store, const ScaffoldTweak& tweak, bool receipt_spent,
                                         uint64_t now);

// The learned class of a request: research, designux, coding, file_task or general.
std::string scaffold_task_class_of(std::string_view request);
// The prompt block of a version: nothing for the base scaffold or a quarantined one.
std::optional<std::string> scaffold_prompt_block(const ScaffoldVersion& v);
// The prompt block of the account's active scaffold for the request's class, read from the
// account's stored scaffolds: nothing when none is stored, the store does not read, or the
// selected version is the base or quarantined.
std::optional<std::string> personal_scaffold_block(db::Database& database, int64_t account_id,
                                                   std::string_view request);

}  // namespace sivo::learning
