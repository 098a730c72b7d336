#include "operator/selffix/incident_ledger.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/text.h"
#include "core/time.h"
#include "db/statement.h"

namespace sivo::operator_::selffix {
namespace {

constexpr std::string_view kColumns =
    "SELECT id, kind, severity, fingerprint, trace_ref, occurrences, summary, suggested_task FROM "
    "incident_ledger ";

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::vector<IncidentRow> list_rows(db::Database& db, std::string_view where, std::optional<int64_t> param,
                                   std::string_view name) {
  std::vector<IncidentRow> out;
  auto writer = db.lock_database_connection();
  auto select = db::Statement::prepare(writer.get(), std::string(kColumns) + std::string(where));
  if (!select) {
    std::fprintf(stderr, "[incident] %s prepare failed: %s\n", std::string(name).c_str(),
                 select.error().message.c_str());
    return out;
  }
  if (param) select->bind(1, *param);
  for (;;) {
    auto row = select->step();
    if (!row) {
      std::fprintf(stderr, "[incident] %s query failed: %s\n", std::string(name).c_str(),
                   row.error().message.c_str());
      return {};
    }
    if (!*row) break;
    IncidentRow r{select->column_text(0), select->column_text(1), select->column_text(2),
                  select->column_text(3), std::nullopt,          select->column_int64(5),
                  select->column_text(6), std::nullopt};
    if (!select->column_is_null(4)) r.trace_ref = select->column_text(4);
    if (!select->column_is_null(7)) r.suggested_task = select->column_text(7);
    out.push_back(std::move(r));
  }
  return out;
}

bool switch_on(const Env& env, std::string_view name) { return env::flag(env, name, false); }

}  // namespace

int64_t ledger_now_ms() {
  const int64_t ms = unix_millis(SystemClock::instance().system_now());
  return ms < 0 ? 0 : ms;
}

std::vector<IncidentRow> list_open(db::Database& db) {
  return list_rows(db, "WHERE status='open' ORDER BY updated_at DESC LIMIT 200", std::nullopt, "list_open");
}

std::vector<IncidentRow> list_self_fix_pending(db::Database& db, int64_t max_attempts) {
  return list_rows(db,
                   "WHERE status IN ('promoted','fixing') AND attempts < ?1 ORDER BY updated_at DESC LIMIT 200",
                   max_attempts < 1 ? 0 : max_attempts, "list_self_fix_pending");
}

Result<int64_t> mark_promoted(db::Database& db, std::string_view id, std::string_view task_id) {
  auto writer = db.lock_database_connection();
  auto update = db::Statement::prepare(writer.get(),
                                       "UPDATE incident_ledger SET status='promoted', updated_at=?2, "
                                       "suggested_task=COALESCE(?3, suggested_task) WHERE id=?1 AND status='open'");
  if (!update) return fail(update.error().message);
  update->bind(1, std::string_view(trimmed(id))).bind(2, ledger_now_ms()).bind(3, task_id);
  if (Status ran = update->run(); !ran) return fail(ran.error().message);
  return update->changes();
}

void mark_fixing(db::Database& db, std::string_view id) {
  const std::string t = trimmed(id);
  if (t.empty()) return;
  auto writer = db.lock_database_connection();
  auto update = db::Statement::prepare(writer.get(),
                                       "UPDATE incident_ledger SET status='fixing', updated_at=?2 WHERE id=?1 AND "
                                       "status IN ('open','promoted','fixing')");
  if (!update) return;
  update->bind(1, std::string_view(t)).bind(2, ledger_now_ms());
  (void)update->run();
}

bool may_attempt_self_fix(db::Database& db, std::string_view id, int64_t max_attempts) {
  const std::string t = trimmed(id);
  if (max_attempts < 1 || t.empty()) return false;
  auto writer = db.lock_database_connection();
  auto select = db::Statement::prepare(writer.get(), "SELECT attempts FROM incident_ledger WHERE id=?1");
  if (!select) return false;
  select->bind(1, std::string_view(t));
  auto row = select->step();
  if (!row || !*row) return false;
  return select->column_int64(0) < max_attempts;
}

SelfFixOutcome record_failed_attempt(db::Database& db, std::string_view id, int64_t max_attempts,
                                     const std::string& reason, std::vector<std::string> changed_files) {
  const std::string t = trimmed(id);
  int64_t count = 0;
  if (!t.empty()) {
    const int64_t now = ledger_now_ms();
    const std::string cut = text::utf8_prefix_chars(text::trim(reason), 500);
    auto writer = db.lock_database_connection();
    if (auto bump = db::Statement::prepare(
            writer.get(), "UPDATE incident_ledger SET attempts=attempts+1, updated_at=?2 WHERE id=?1")) {
      bump->bind(1, std::string_view(t)).bind(2, now);
      (void)bump->run();
    }
    if (auto select = db::Statement::prepare(writer.get(), "SELECT attempts FROM incident_ledger WHERE id=?1")) {
      select->bind(1, std::string_view(t));
      if (auto row = select->step(); row && *row) count = select->column_int64(0);
    }
    if (count >= max_attempts) {
      if (auto block = db::Statement::prepare(
              writer.get(),
              "UPDATE incident_ledger SET status='blocked', updated_at=?2, close_reason=?3 WHERE id=?1")) {
        const std::string why = fmt::format("blocked after {} attempts: {}", count, cut);
        block->bind(1, std::string_view(t)).bind(2, now).bind(3, std::string_view(why));
        (void)block->run();
      }
    }
  }
  std::fprintf(stdout, "[self_evolution] self-fix attempt %lld for %s BLOCKED: %s\n",
               static_cast<long long>(count), std::string(id).c_str(), reason.c_str());
  std::fflush(stdout);
  return SelfFixOutcome{reason, std::move(changed_files), false};
}

void note_not_attempted(db::Database& db, std::string_view id, std::string_view reason) {
  const std::string t = trimmed(id);
  if (t.empty()) return;
  const std::string note = "not attempted by self-fix: " + text::utf8_prefix_chars(text::trim(reason), 500);
  auto writer = db.lock_database_connection();
  auto update = db::Statement::prepare(writer.get(), "UPDATE incident_ledger SET close_reason=?2 WHERE id=?1");
  if (!update) return;
  update->bind(1, std::string_view(t)).bind(2, std::string_view(note));
  (void)update->run();
}

Status close_incident(db::Database& db, std::string_view id, std::string_view reason) {
  const std::string t = trimmed(id);
  if (t.empty()) return {};
  auto writer = db.lock_database_connection();
  auto update = db::Statement::prepare(writer.get(),
                                       "UPDATE incident_ledger SET status='closed', closed_at=?2, updated_at=?2, "
                                       "close_reason=?3 WHERE id=?1");
  if (!update) return fail(update.error().message);
  const std::string cut = text::utf8_prefix_chars(text::trim(reason), 500);
  update->bind(1, std::string_view(t)).bind(2, ledger_now_ms()).bind(3, std::string_view(cut));
  return update->run();
}

bool is_self_fix_enabled(const Env& env) { return switch_on(env, "SIVO_SELF_FIX_ENABLED"); }
bool self_fix_switches(const Env& env) {
  return switch_on(env, "SIVO_SELF_FIX_ENABLED") && switch_on(env, "SIVO_SELF_FIX_SELF_MODIFY");
}
bool is_p3_gate_enabled(const Env& env) { return switch_on(env, "SIVO_SELF_FIX_P3_GATE_ENABLED"); }

int64_t self_fix_occurrence_threshold(const Env& env) {
  const std::optional<std::string> raw = env::trimmed(env, "SIVO_SELF_FIX_OCCUR_THRESHOLD");
  if (!raw || raw->empty()) return 3;
  try {
    size_t used = 0;
    const long long v = std::stoll(*raw, &used);
    if (used != raw->size() || v < 1) return 3;
    return v;
  } catch (...) {
    return 3;
  }
}

}  // namespace sivo::operator_::selffix
