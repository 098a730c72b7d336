#include "db/stores/incidents.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "core/text.h"
#include "db/row_reading.h"
#include "db/statement.h"

namespace sivo::db {

std::optional<std::string> record_incident(Database& db, std::string_view source, std::string_view severity,
                                           std::string_view category, std::string_view fingerprint,
                                           std::string_view title, std::string_view detail,
                                           const std::optional<std::string>& project_dir,
                                           std::string_view suggestion, int64_t now_ms) {
  if (text::trim(source).empty() || text::trim(fingerprint).empty()) return std::nullopt;
  const std::string cut_title = text::utf8_prefix_chars(title, 300);
  const std::string cut_detail = text::utf8_prefix_chars(detail, 1000);
  const int64_t now_s = now_ms / 1000;
  auto writer = db.lock_database_connection();
  auto find = Statement::prepare(writer.get(),
                                 "SELECT id FROM incident_ledger WHERE fingerprint = ?1 AND status IN "
                                 "('open', 'promoted', 'fixing') LIMIT 1");
  if (!find) return std::nullopt;
  find->bind(1, fingerprint);
  auto found = find->step();
  if (!found) return std::nullopt;
  if (*found) {
    const std::string id = find->column_text(0);
    auto bump =
        Statement::prepare(writer.get(),
                           "UPDATE incident_ledger SET occurrences = occurrences + 1, updated_at = ?2, "
                           "title = ?3, summary = ?4 WHERE id = ?1");
    if (!bump) return std::nullopt;
    bump->bind_in_order(id, now_s, cut_title, cut_detail);
    if (!bump->run()) return std::nullopt;
    return id;
  }
  const std::string id = "inc_" + hash::fnv1a64_hex(fmt::format("{}:{}", fingerprint, now_ms));
  auto insert = Statement::prepare(
      writer.get(),
      "INSERT INTO incident_ledger (id, created_at, updated_at, kind, severity, status, source, fingerprint, "
      "title, "
      "summary, project_dir, suggested_task) VALUES (?1, ?2, ?2, ?3, ?4, 'open', ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!insert) return std::nullopt;
  insert->bind_in_order(id, now_s, category, severity, source, fingerprint, cut_title, cut_detail);
  if (project_dir)
    insert->bind(9, std::string_view(*project_dir));
  else
    insert->bind(9, nullptr);
  insert->bind(10, suggestion);
  if (!insert->run()) return std::nullopt;
  return id;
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
