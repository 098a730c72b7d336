// The skill store: the table of stored skills (one JSON document a row) and the per-skill usage
// ledger `skill_usage_stats`, which holds the counters of built-in and stored skills alike and is
// merged into a record whenever one is read; the request matcher over both; and the record of a
// finished run against the skill its request matched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/database.h"
#include "db/stores/shared_records.h"

namespace sivo::db {

// Creates both tables when missing and adds the ledger's later columns; a column that is already
// there is skipped silently, any other failure is logged ("[skills] ...") and the next one still
// runs. Safe to call before every use.
void ensure_skill_tables(Database& db);

// A stored skill document read strictly: an object with every required field of the right type
// and no key named twice; nothing otherwise.
std::optional<Skill> parse_skill_document(std::string_view text);

// The record with its ledger row merged in (counts below zero read as 0, the rate clamped to
// 0..1); without a row the record's own values, an empty lifecycle state reading "active".
Skill load_skill_usage_stats(Database& db, Skill skill);

// The skill of that id: the built-in catalogue first (a stored row of the same id is never read),
// else the stored row; merged with its statistics. Nothing when neither exists or the row is
// unreadable.
std::optional<Skill> load_skill(Database& db, std::string_view id);

// Every skill: the built-in catalogue in its order, then the stored skills by id, each merged.
std::vector<Skill> list_skills(Database& db);

// The enabled, non-archived skill whose trigger phrases best fit the request: 2 for a phrase the
// lower-cased request contains, 1 for a phrase of several words each of which it contains, 4 more
// for the self-improver when the request asks the system to change itself; a skill that did badly
// (rate under 0.4 after more than two runs) loses 2, a stale one 1. Ties keep the earlier skill
// unless the later one has a strictly better rate and not fewer uses than one below it.
std::optional<Skill> match_skill_for_request(Database& db, std::string_view request);

// True when the built-in catalogue holds a skill of that id.
bool is_builtin_skill_id(std::string_view id);

// Upserts one row of `skills`: the document, written now. The database's error text, or nothing.
std::optional<std::string> save_skill_row(Database& db, std::string_view id, std::string_view data);

// Stores a skill under its id, replacing a stored one of that id; a built-in record or one that
// takes a built-in's id is refused ("Cannot create a builtin skill"). The error text, or nothing
// on success.
std::optional<std::string> create_skill_checked(Database& db, const Skill& skill);

// Writes a stored skill back (inserting it when missing); a built-in record or one that takes a
// built-in's id is refused ("Cannot modify a builtin skill"): such a row would be listed beside the
// built-in and never loaded. The error text, or nothing on success.
std::optional<std::string> update_skill_checked(Database& db, const Skill& skill);

// Removes the stored skill of that id (no row is no error); a built-in id is refused ("Cannot
// delete a builtin skill"). The error text, or nothing on success.
std::optional<std::string> delete_skill_checked(Database& db, std::string_view id);

// Marks a skill as just used in its ledger row (last used now, state 'active'); a missing row is
// made with the record's own counters, so that it does not reset them.
Status reactivate_skill(Database& db, const Skill& skill);
// A skill written again (by the background review): its ledger row counts one more patch, made and
// used now, active; one statement, so concurrent counts all stay.
Status record_skill_patch(Database& db, std::string_view id);
// A skill quoted into a run's prompt: its ledger row counts one more view, used now, active; one
// statement, so concurrent counts all stay.
Status record_skill_view(Database& db, std::string_view id);

// What one lifecycle pass moved: skills unused for more than 30 days go from active to stale, for
// more than 90 days from active or stale to archived (a skill never used stays).
struct SkillAging {
  int64_t stale = 0;
  int64_t archived = 0;
};
// The pass, when `interval_secs` have gone by since the last one (the device-wide setting
// `last_skill_lifecycle_run`, Unix seconds); nothing otherwise. The time of the pass is kept.
std::optional<SkillAging> age_skill_lifecycles(Database& db, int64_t now_unix, int64_t interval_secs);

// The skill's counters after one more run: the rate becomes the run's result on its first use,
// else moves a tenth of the way towards it (single precision); the use count grows by one.
Skill skill_after_run(Skill skill, bool succeeded);

// The ledger row of a run's outcome: the given count and rate (clamped to 0..1), last used now,
// state 'active'.
Status record_skill_run_outcome(Database& db, std::string_view id, uint32_t usage_count, float success_rate);

// A finished run counted against the skill its request matches: reloads the skill, moves its
// counters, writes a stored skill back and upserts its ledger row. The matched skill's id, or
// nothing when no skill matches.
std::optional<std::string> record_run_against_matched_skill(Database& db, std::string_view request,
                                                            bool succeeded);

}  // namespace sivo::db
