#include "db/stores/incidents.h"

#include <openssl/rand.h>

#include <cstdio>

#include "core/text.h"
#include "db/row_reading.h"
#include "db/statement.h"

namespace sivo::db {

namespace {

// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string new_incident_id() {
  unsigned char bytes[16] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return id;
}

void bind_optional(Statement& s, int index, const std::optional<std::string>& value) {
  if (value)
    s.bind(index, std::string_view(*value));
  else
    s.bind(index, nullptr);
}

constexpr std::string_view kFindActive =
    "SELECT id FROM incident_ledger WHERE fingerprint=?1 AND status IN ('open','promoted','fixing') "
    "ORDER BY created_at LIMIT 1";
constexpr std::string_view kBump =
    "UPDATE incident_ledger SET occurrences=occurrences+1, updated_at=?2, trace_ref=COALESCE(?3, trace_ref), "
    "summary=?4 WHERE id=?1";

// The id of the oldest active row of the fingerprint; empty when there is none or the read failed.
std::string find_active(ConnectionGuard& writer, std::string_view fingerprint) {
  auto find = Statement::prepare(writer.get(), kFindActive);
  if (!find) return {};
  find->bind(1, fingerprint);
  auto found = find->step();
  if (!found || !*found) return {};
  return find->column_text(0);
}

Status bump(ConnectionGuard& writer, const std::string& id, int64_t now_ms,
            const std::optional<std::string>& trace_ref, const std::string& summary) {
  auto update = Statement::prepare(writer.get(), kBump);
  if (!update) return fail(update.error().message);
  update->bind(1, std::string_view(id)).bind(2, now_ms);
  bind_optional(*update, 3, trace_ref);
  update->bind(4, std::string_view(summary));
  return update->run();
}

}  // namespace

std::optional<std::pair<std::string, bool>> record_incident(Database& db, const IncidentReport& report,
                                                            int64_t now_ms) {
  const std::string kind(text::trim(report.kind));
  const std::string fingerprint(text::trim(report.fingerprint));
  if (kind.empty() || fingerprint.empty()) return std::nullopt;
  const std::string title = text::utf8_prefix_chars(text::trim(report.title), 300);
  const std::string summary = text::utf8_prefix_chars(text::trim(report.summary), 1000);
  auto writer = db.lock_database_connection();
  if (std::string id = find_active(writer, fingerprint); !id.empty()) {
    if (Status bumped = bump(writer, id, now_ms, report.trace_ref, summary); !bumped)
      std::fprintf(stderr, "[incident] bump failed for %s: %s\n", fingerprint.c_str(),
                   bumped.error().message.c_str());
    return std::pair{id, false};
  }
  const std::string id = new_incident_id();
  auto insert = Statement::prepare(
      writer.get(),
      "INSERT OR IGNORE INTO incident_ledger (id, created_at, updated_at, kind, severity, status, source, "
      "fingerprint, title, summary, trace_ref, project_dir, suggested_task, occurrences, attempts) VALUES (?1, "
      "?2, ?2, ?3, ?4, 'open', ?5, ?6, ?7, ?8, ?9, ?10, ?11, 1, 0)");
  Status inserted = insert ? Status{} : fail(insert.error().message);
  if (insert) {
    insert->bind_in_order(std::string_view(id), now_ms, std::string_view(kind), std::string_view(report.severity),
                          std::string_view(report.source), std::string_view(fingerprint),
                          std::string_view(title), std::string_view(summary));
    bind_optional(*insert, 9, report.trace_ref);
    bind_optional(*insert, 10, report.project_dir);
    bind_optional(*insert, 11, report.suggested_task);
    inserted = insert->run();
  }
  if (!inserted || id.empty()) {
    std::fprintf(stderr, "[incident] record failed for %s: %s\n", fingerprint.c_str(),
                 inserted ? "no random id" : inserted.error().message.c_str());
    return std::nullopt;
  }
  if (insert->changes() == 1) return std::pair{id, true};
  // Another writer made an active row of the fingerprint in between: that row is bumped.
  if (std::string winner = find_active(writer, fingerprint); !winner.empty()) {
    (void)bump(writer, winner, now_ms, report.trace_ref, summary);
    return std::pair{winner, false};
  }
  return std::nullopt;
}

std::optional<std::string> record_incident(Database& db, std::string_view source, std::string_view severity,
                                           std::string_view category, std::string_view fingerprint,
                                           std::string_view title, std::string_view detail,
                                           const std::optional<std::string>& project_dir,
                                           std::string_view suggestion, int64_t now_ms) {
  if (text::trim(source).empty()) return std::nullopt;
  IncidentReport report{.kind = std::string(category),
                        .severity = std::string(severity),
                        .source = std::string(source),
                        .fingerprint = std::string(fingerprint),
                        .title = std::string(title),
                        .summary = std::string(detail),
                        .project_dir = project_dir};
  if (!text::trim(suggestion).empty()) report.suggested_task = std::string(suggestion);
  auto recorded = record_incident(db, report, now_ms);
  if (!recorded) return std::nullopt;
  return recorded->first;
}

std::vector<OpenIncident> list_open_incidents(Database& db, size_t limit) {
  std::vector<OpenIncident> out;
  auto writer = db.lock_database_connection();
  auto select =
      Statement::prepare(writer.get(),
                         "SELECT id, kind, severity, fingerprint, occurrences, summary FROM incident_ledger "
                         "WHERE status = 'open' ORDER BY updated_at DESC, rowid DESC LIMIT ?1");
  if (!select) return out;
  select->bind(1, static_cast<int64_t>(limit));
  each_row(*select, [&](const Statement& row) {
    out.push_back({std::string(row.column_text(0)), std::string(row.column_text(1)),
                   std::string(row.column_text(2)), std::string(row.column_text(3)), row.column_int64(4),
                   std::string(row.column_text(5))});
  });
  return out;
}

std::optional<int64_t> incident_occurrences(Database& db, std::string_view id) {
  auto writer = db.lock_database_connection();
  auto select = Statement::prepare(writer.get(), "SELECT occurrences FROM incident_ledger WHERE id = ?1");
  if (!select) return std::nullopt;
  select->bind(1, id);
  return first_int64(*select);
}

}  // namespace sivo::db
