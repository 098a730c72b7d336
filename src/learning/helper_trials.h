// A/B trials of the four small helper models (router, tools, agentic, memory): a trial report read
// strictly, judged (a helper earns its place only when it moves whole-task success at a matched
// budget), and recorded in the device-wide helper ledger; language pilots beside them; the listing
// of what each helper was measured on. The node's copy of the ledger is what callers consult
// before they ask a helper.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/stores/helper_trial_ledger.h"

namespace sivo::learning {

inline constexpr size_t kLedgerMaxEntries = 64;
inline constexpr uint32_t kTrialMinRuns = 5;

struct TrialArm {
  uint32_t runs = 0;
  uint32_t whole_task_successes = 0;
  uint32_t abstains = 0;
  uint64_t total_ms = 0;
  uint64_t total_tokens = 0;
};

struct HelperTrial {
  std::string helper;
  std::string work_class;
  std::string held_out_set_id;
  std::string runtime_fingerprint;
  TrialArm with_helper;
  TrialArm without_helper;
  uint64_t recorded_at = 0;  // Unix seconds; 0 is "now"
};

// A trial from an object or a positional array of its fields; every field may be missing; a field
// of another type or out of range is an error text.
std::variant<HelperTrial, std::string> read_helper_trial(const nlohmann::json& value);
std::variant<db::LanguagePilot, std::string> read_language_pilot(const nlohmann::json& value);

// True when both are 0, or the smaller times 1.1 reaches the larger.
bool costs_match(uint64_t a, uint64_t b);

struct TrialJudgement {
  db::TrialVerdict verdict = db::TrialVerdict::Inconclusive;
  std::string reason;
};
TrialJudgement judge_helper_trial(const HelperTrial& trial);

nlohmann::ordered_json trial_to_json(const HelperTrial& trial);
nlohmann::ordered_json entry_to_json(const db::LedgerEntry& entry);
nlohmann::ordered_json pilot_to_json(const db::LanguagePilot& pilot);
// The whole ledger, fields in their order.
nlohmann::ordered_json ledger_to_json(const db::HelperLedger& ledger);

// A trial normalised (canonical helper, slugged work class, time resolved) and judged into its
// entry, which replaces any entry of the same helper and work class; the oldest go past 64. The
// entry, or the refusal of an unknown helper.
std::variant<db::LedgerEntry, std::string> record_helper_trial(db::HelperLedger& ledger, HelperTrial trial,
                                                        uint64_t now);
// A pilot replacing the helper's earlier one, or the refusal of an unknown helper.
std::variant<db::LanguagePilot, std::string> record_language_pilot(db::HelperLedger& ledger, db::LanguagePilot pilot,
                                                          uint64_t now);

// The listing: per helper in order, what it was measured on and its pilot, with the two rules.
nlohmann::ordered_json helper_trials_view(const db::HelperLedger& ledger);

}  // namespace sivo::learning
