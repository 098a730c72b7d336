#include "db/stores/skill_store.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/json.h"
#include "core/json_duplicate_key.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/row_reading.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/stores/skill_catalogue.h"

namespace sivo::db {
namespace {

using nlohmann::json;

constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS skills (id TEXT PRIMARY KEY, data TEXT NOT NULL, updated_at TEXT NOT NULL "
    "DEFAULT (datetime('now')));"
    "CREATE TABLE IF NOT EXISTS skill_usage_stats (id TEXT PRIMARY KEY, usage_count INTEGER NOT NULL "
    "DEFAULT 0, success_rate REAL NOT NULL DEFAULT 1.0, updated_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "view_count INTEGER NOT NULL DEFAULT 0, patch_count INTEGER NOT NULL DEFAULT 0, last_used_at TEXT, "
    "lifecycle_state TEXT NOT NULL DEFAULT 'active');";

// A file made before the ledger had these columns gains them one at a time.
constexpr std::string_view kLedgerColumns[] = {
    "ALTER TABLE skill_usage_stats ADD COLUMN view_count INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE skill_usage_stats ADD COLUMN patch_count INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE skill_usage_stats ADD COLUMN last_used_at TEXT;",
    "ALTER TABLE skill_usage_stats ADD COLUMN lifecycle_state TEXT NOT NULL DEFAULT 'active';",
};

std::vector<std::string> text_list(const json& value) {
  std::vector<std::string> out;
  for (const auto& item : value) out.push_back(item.get<std::string>());
  return out;
}

bool is_text_list(const json& value) {
  return value.is_array() && std::ranges::all_of(value, [](const json& v) { return v.is_string(); });
}

std::optional<std::string> optional_text(const json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

bool is_count(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value >= 0);
}

// Words of a trigger phrase, split at white space.
std::vector<std::string> phrase_words(std::string_view phrase) {
  std::vector<std::string> words;
  const std::string collapsed = text::collapse_white_space(phrase);
  size_t start = 0;
  while (start < collapsed.size()) {
    size_t end = collapsed.find(' ', start);
    if (end == std::string::npos) end = collapsed.size();
    words.push_back(collapsed.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The self-improver's start: the request asks the system to change itself.
bool asks_to_change_itself(std::string_view lower) {
  return (text::contains(lower, "integrate") &&
          (text::contains(lower, "into yourself") || text::contains(lower, "into sivo") ||
           text::contains(lower, "own code"))) ||
         (text::contains(lower, "add") && text::contains(lower, "capability") &&
          (text::contains(lower, "sivo") || text::contains(lower, "yourself"))) ||
         text::contains(lower, "evolve yourself") || text::contains(lower, "teach yourself");
}

uint32_t trigger_score(const Skill& skill, std::string_view lower) {
  uint32_t score = skill.id == "self_improver" && asks_to_change_itself(lower) ? 4 : 0;
  for (const auto& trigger : skill.triggers) {
    const std::string phrase = text::to_lower(trigger);
    if (text::contains(lower, phrase)) {
      score += 2;
      continue;
    }
    const auto words = phrase_words(phrase);
    if (words.size() >= 2 &&
        std::ranges::all_of(words, [&](const std::string& w) { return text::contains(lower, w); }))
      score += 1;
  }
  if (skill.success_rate < 0.4F && skill.usage_count > 2) score = score > 2 ? score - 2 : 0;
  if (skill.lifecycle_state == "stale" && score >= 2) score -= 1;
  return score;
}

}  // namespace

void ensure_skill_tables(Database& db) {
  auto writer = db.lock_database_connection();
  exec_guarded(writer.get(), kCreateTables);
  for (std::string_view sql : kLedgerColumns) {
    const Status added = exec_batch(writer.get(), sql);
    if (!added && !text::contains(added.error().message, "duplicate column"))
      log::err("[skills] skill_usage_stats migration failed: " + added.error().message + " (" +
               std::string(sql) + ")");
  }
}

std::optional<Skill> parse_skill_document(std::string_view text) {
  if (first_duplicate_key(text)) return std::nullopt;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& doc = *parsed;
  for (const char* key : {"id", "name", "display_name", "description"})
    if (!doc.contains(key) || !doc[key].is_string()) return std::nullopt;
  for (const char* key : {"triggers", "steps"})
    if (!doc.contains(key) || !is_text_list(doc[key])) return std::nullopt;
  for (const char* key : {"enabled", "builtin"})
    if (!doc.contains(key) || !doc[key].is_boolean()) return std::nullopt;
  if (!doc.contains("usage_count") || !is_count(doc["usage_count"])) return std::nullopt;
  if (!doc.contains("success_rate") || !doc["success_rate"].is_number()) return std::nullopt;
  for (const char* key :
       {"pipeline", "source_url", "source_type", "import_status", "trust_level", "lifecycle_state"})
    if (doc.contains(key) && !doc[key].is_null() && !doc[key].is_string()) return std::nullopt;
  for (const char* key : {"view_count", "patch_count"})
    if (doc.contains(key) && !is_count(doc[key])) return std::nullopt;
  Skill skill;
  skill.id = doc["id"];
  skill.name = doc["name"];
  skill.display_name = doc["display_name"];
  skill.description = doc["description"];
  skill.triggers = text_list(doc["triggers"]);
  skill.pipeline = optional_text(doc, "pipeline");
  skill.enabled = doc["enabled"];
  skill.builtin = doc["builtin"];
  skill.steps = text_list(doc["steps"]);
  skill.usage_count = doc["usage_count"].get<uint32_t>();
  skill.success_rate = doc["success_rate"].get<float>();
  skill.source_url = optional_text(doc, "source_url");
  skill.source_type = optional_text(doc, "source_type");
  skill.import_status = optional_text(doc, "import_status");
  skill.trust_level = optional_text(doc, "trust_level");
  skill.lifecycle_state = optional_text(doc, "lifecycle_state").value_or("");
  skill.view_count = doc.value("view_count", 0U);
  skill.patch_count = doc.value("patch_count", 0U);
  return skill;
}

namespace {

// The ledger's columns, as every read of them selects them after the id.
constexpr std::string_view kLedgerColumnsSelected =
    "SELECT id, usage_count, success_rate, view_count, patch_count, lifecycle_state FROM skill_usage_stats";

struct LedgerRow {
  uint32_t usage_count = 0;
  float success_rate = 0;
  uint32_t view_count = 0;
  uint32_t patch_count = 0;
  std::string lifecycle_state;
};

LedgerRow ledger_row(const Statement& read) {
  auto count = [&](int column) {
    return static_cast<uint32_t>(std::clamp<int64_t>(read.column_int64(column), 0, UINT32_MAX));
  };
  return {count(1), static_cast<float>(std::clamp(read.column_double(2), 0.0, 1.0)), count(3), count(4),
          read.column_text(5)};
}

Skill with_ledger_row(Skill skill, const std::optional<LedgerRow>& row) {
  if (row) {
    skill.usage_count = row->usage_count;
    skill.success_rate = row->success_rate;
    skill.view_count = row->view_count;
    skill.patch_count = row->patch_count;
    skill.lifecycle_state = row->lifecycle_state;
  }
  if (skill.lifecycle_state.empty()) skill.lifecycle_state = "active";
  return skill;
}

}  // namespace

Skill load_skill_usage_stats(Database& db, Skill skill) {
  ensure_skill_tables(db);
  std::optional<LedgerRow> row;
  {
    auto writer = db.lock_database_connection();
    auto read = Statement::prepare(writer.get(), std::string(kLedgerColumnsSelected) + " WHERE id = ?1");
    if (read) {
      read->bind(1, skill.id);
      if (auto stepped = read->step(); stepped && *stepped) row = ledger_row(*read);
    }
  }
  return with_ledger_row(std::move(skill), row);
}

std::optional<Skill> load_skill(Database& db, std::string_view id) {
  for (auto& skill : builtin_skills())
    if (skill.id == id) return load_skill_usage_stats(db, std::move(skill));
  ensure_skill_tables(db);
  std::optional<Skill> stored;
  {
    auto writer = db.lock_database_connection();
    auto read = Statement::prepare(writer.get(), "SELECT data FROM skills WHERE id = ?1");
    if (!read) return std::nullopt;
    read->bind(1, id);
    auto row = read->step();
    if (!row || !*row) return std::nullopt;
    stored = parse_skill_document(read->column_view(0));
  }
  if (!stored) return std::nullopt;
  return load_skill_usage_stats(db, std::move(*stored));
}

std::vector<Skill> list_skills(Database& db) {
  // One read of the documents and one of the ledger: a listing is what every routing reads.
  ensure_skill_tables(db);
  std::vector<Skill> stored;
  std::unordered_map<std::string, LedgerRow> ledger;
  {
    auto writer = db.lock_database_connection();
    if (auto read = Statement::prepare(writer.get(), "SELECT data FROM skills ORDER BY id")) {
      each_row(*read, [&](const Statement& row) {
        if (auto skill = parse_skill_document(row.column_view(0))) stored.push_back(std::move(*skill));
      });
    }
    if (auto read = Statement::prepare(writer.get(), kLedgerColumnsSelected)) {
      while (true) {
        auto row = read->step();
        if (!row || !*row) break;
        ledger.emplace(read->column_text(0), ledger_row(*read));
      }
    }
  }
  auto merged = [&ledger](Skill skill) {
    const auto it = ledger.find(skill.id);
    return with_ledger_row(std::move(skill), it == ledger.end() ? std::nullopt : std::optional(it->second));
  };
  std::vector<Skill> skills;
  for (auto& skill : builtin_skills()) skills.push_back(merged(std::move(skill)));
  for (auto& skill : stored) skills.push_back(merged(std::move(skill)));
  return skills;
}

std::optional<Skill> match_skill_for_request(Database& db, std::string_view request) {
  const std::string lower = text::to_lower(request);
  std::optional<Skill> best;
  uint32_t best_score = 0;
  for (auto& skill : list_skills(db)) {
    if (!skill.enabled || skill.lifecycle_state == "archived") continue;
    const uint32_t score = trigger_score(skill, lower);
    if (score == 0) continue;
    const bool replaces = !best || score > best_score ||
                          (score == best_score && skill.success_rate > best->success_rate &&
                           skill.usage_count >= (best->usage_count > 0 ? best->usage_count - 1 : 0));
    if (replaces) {
      best = std::move(skill);
      best_score = score;
    }
  }
  return best;
}

bool is_builtin_skill_id(std::string_view id) {
  return std::ranges::any_of(builtin_skills(), [id](const Skill& s) { return s.id == id; });
}

std::optional<std::string> save_skill_row(Database& db, std::string_view id, std::string_view data) {
  ensure_skill_tables(db);
  auto writer = db.lock_database_connection();
  auto write =
      Statement::prepare(writer.get(),
                         "INSERT INTO skills (id, data, updated_at) VALUES (?1, ?2, datetime('now')) "
                         "ON CONFLICT(id) DO UPDATE SET data = ?2, updated_at = datetime('now')");
  if (!write) return write.error().message;
  write->bind(1, id).bind(2, data);
  if (Status ran = write->run(); !ran) return ran.error().message;
  return std::nullopt;
}

std::optional<std::string> create_skill_checked(Database& db, const Skill& skill) {
  if (skill.builtin || is_builtin_skill_id(skill.id)) return "Cannot create a builtin skill";
  return save_skill_row(db, skill.id, skill_document_text(skill));
}

std::optional<std::string> delete_skill_checked(Database& db, std::string_view id) {
  if (is_builtin_skill_id(id)) return "Cannot delete a builtin skill";
  ensure_skill_tables(db);
  auto writer = db.lock_database_connection();
  auto erase = Statement::prepare(writer.get(), "DELETE FROM skills WHERE id = ?1");
  if (!erase) return erase.error().message;
  erase->bind(1, id);
  if (Status ran = erase->run(); !ran) return ran.error().message;
  return std::nullopt;
}

Status reactivate_skill(Database& db, const Skill& skill) {
  ensure_skill_tables(db);
  auto writer = db.lock_database_connection();
  auto write =
      Statement::prepare(writer.get(),
                         "INSERT INTO skill_usage_stats (id, usage_count, success_rate, last_used_at, "
                         "lifecycle_state) VALUES (?1, ?2, ?3, datetime('now'), 'active') "
                         "ON CONFLICT(id) DO UPDATE SET "
                         "last_used_at = datetime('now'), updated_at = datetime('now'), "
                         "lifecycle_state = 'active'");
  if (!write) return fail(write.error().message);
  write->bind(1, skill.id)
      .bind(2, static_cast<int64_t>(skill.usage_count))
      .bind(3, static_cast<double>(std::clamp(skill.success_rate, 0.0F, 1.0F)));
  return write->run();
}

Status record_skill_patch(Database& db, std::string_view id) {
  ensure_skill_tables(db);
  auto writer = db.lock_database_connection();
  auto write = Statement::prepare(writer.get(),
                                  "INSERT INTO skill_usage_stats (id, patch_count, updated_at, last_used_at, "
                                  "lifecycle_state) VALUES (?1, 1, datetime('now'), datetime('now'), 'active') "
                                  "ON CONFLICT(id) DO UPDATE SET patch_count = patch_count + 1, "
                                  "updated_at = datetime('now'), last_used_at = datetime('now'), "
                                  "lifecycle_state = 'active'");
  if (!write) return fail(write.error().message);
  write->bind(1, id);
  return write->run();
}

Status record_skill_view(Database& db, std::string_view id) {
  ensure_skill_tables(db);
  auto writer = db.lock_database_connection();
  auto write =
      Statement::prepare(writer.get(),
                         "INSERT INTO skill_usage_stats (id, view_count, updated_at, last_used_at, "
                         "lifecycle_state) VALUES (?1, 1, datetime('now'), datetime('now'), 'active') "
                         "ON CONFLICT(id) DO UPDATE SET view_count = view_count + 1, "
                         "updated_at = datetime('now'), last_used_at = datetime('now'), "
                         "lifecycle_state = 'active'");
  if (!write) return fail(write.error().message);
  write->bind(1, id);
  return write->run();
}

std::optional<SkillAging> age_skill_lifecycles(Database& db, int64_t now_unix, int64_t interval_secs) {
  int64_t last = 0;
  if (const auto stored = read_setting_row(db, kOwnerAccountId, "last_skill_lifecycle_run")) {
    const std::string_view text = text::trim(*stored);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), last);
    if (ec != std::errc() || end != text.data() + text.size()) last = 0;
  }
  if (now_unix - last < interval_secs) return std::nullopt;
  ensure_skill_tables(db);
  SkillAging aged;
  {
    auto writer = db.lock_database_connection();
    // The archive runs first: a skill unused for 100 days goes straight to archived.
    const std::pair<const char*, int64_t*> steps[] = {
        {"UPDATE skill_usage_stats SET lifecycle_state = 'archived' WHERE lifecycle_state IN ('active', 'stale') "
         "AND last_used_at IS NOT NULL AND julianday('now') - julianday(last_used_at) > 90",
         &aged.archived},
        {"UPDATE skill_usage_stats SET lifecycle_state = 'stale' WHERE lifecycle_state = 'active' "
         "AND last_used_at IS NOT NULL AND julianday('now') - julianday(last_used_at) > 30",
         &aged.stale},
    };
    for (const auto& [sql, count] : steps) {
      auto st = Statement::prepare(writer.get(), sql);
      if (st && st->run().has_value()) *count = st->changes();
    }
  }
  (void)upsert_setting(db, nullptr, kOwnerAccountId, "last_skill_lifecycle_run", std::to_string(now_unix));
  return aged;
}

std::optional<std::string> update_skill_checked(Database& db, const Skill& skill) {
  if (skill.builtin || is_builtin_skill_id(skill.id)) return "Cannot modify a builtin skill";
  return save_skill_row(db, skill.id, skill_document_text(skill));
}

Skill skill_after_run(Skill skill, bool succeeded) {
  const float result = succeeded ? 1.0F : 0.0F;
  skill.success_rate = skill.usage_count == 0 ? result : skill.success_rate * 0.9F + result * 0.1F;
  skill.usage_count += 1;
  return skill;
}

Status record_skill_run_outcome(Database& db, std::string_view id, uint32_t usage_count, float success_rate) {
  ensure_skill_tables(db);
  auto writer = db.lock_database_connection();
  auto write =
      Statement::prepare(writer.get(),
                         "INSERT INTO skill_usage_stats (id, usage_count, success_rate, updated_at, "
                         "last_used_at, lifecycle_state)\n"
                         "             VALUES (?1, ?2, ?3, datetime('now'), datetime('now'), 'active')\n"
                         "             ON CONFLICT(id) DO UPDATE SET\n"
                         "                usage_count = ?2,\n"
                         "                success_rate = ?3,\n"
                         "                updated_at = datetime('now'),\n"
                         "                last_used_at = datetime('now'),\n"
                         "                lifecycle_state = 'active'");
  if (!write) return fail(write.error().message);
  write->bind(1, id)
      .bind(2, static_cast<int64_t>(usage_count))
      .bind(3, static_cast<double>(std::clamp(success_rate, 0.0F, 1.0F)));
  return write->run();
}

std::optional<std::string> record_run_against_matched_skill(Database& db, std::string_view request,
                                                            bool succeeded) {
  ensure_skill_tables(db);
  const std::optional<Skill> matched = match_skill_for_request(db, request);
  if (!matched) return std::nullopt;
  std::optional<Skill> loaded = load_skill(db, matched->id);
  if (!loaded) return std::nullopt;
  const float result = succeeded ? 1.0F : 0.0F;
  const Skill first = skill_after_run(*loaded, succeeded);
  std::optional<std::pair<int64_t, double>> counters;
  {
    // One statement moves the ledger from its own row, so that runs ending together each count:
    // a missing row starts from the record's counters after this run.
    auto writer = db.lock_database_connection();
    auto write = Statement::prepare(
        writer.get(),
        "INSERT INTO skill_usage_stats (id, usage_count, success_rate, updated_at, last_used_at, "
        "lifecycle_state) "
        "VALUES (?1, ?2, ?3, datetime('now'), datetime('now'), 'active') ON CONFLICT(id) DO UPDATE SET "
        "success_rate = CASE WHEN usage_count <= 0 THEN ?4 ELSE min(1.0, max(0.0, success_rate)) * 0.9 + ?4 "
        "* 0.1 END, "
        "usage_count = max(usage_count, 0) + 1, updated_at = datetime('now'), last_used_at = "
        "datetime('now'), "
        "lifecycle_state = 'active' RETURNING usage_count, success_rate");
    if (!write) return first.id;
    write->bind(1, first.id)
        .bind(2, static_cast<int64_t>(first.usage_count))
        .bind(3, static_cast<double>(std::clamp(first.success_rate, 0.0F, 1.0F)))
        .bind(4, static_cast<double>(result));
    if (auto row = write->step(); row && *row)
      counters = std::pair{write->column_int64(0), write->column_double(1)};
  }
  // The document carries the ledger's counters; the ledger stays their authority.
  if (!first.builtin && counters) {
    Skill after = std::move(*loaded);
    after.usage_count = static_cast<uint32_t>(std::max<int64_t>(counters->first, 0));
    after.success_rate = static_cast<float>(counters->second);
    (void)update_skill_checked(db, after);
  }
  return first.id;
}

}  // namespace sivo::db
