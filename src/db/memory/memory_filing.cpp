#include "db/memory/memory_filing.h"

#include <fmt/format.h>

#include "db/memory/memory_schema.h"
#include "db/row_reading.h"
#include "db/statement.h"

namespace sivo::db {

Result<std::vector<UnfiledMemory>> load_unfiled_memories(const MemoryAccess& m, int64_t limit) {
  auto writer = m.db.lock_database_connection();
  ensure_memory_sections_schema(writer);
  auto read = Statement::prepare(writer.get(),
                                 "SELECT id, agent_id, key, substr(value, 1, 240) FROM memory WHERE "
                                 "section_id IS NULL AND user_id = ?2 ORDER BY updated_at DESC, id DESC "
                                 "LIMIT ?1");
  if (!read) return fail(read.error().message);
  read->bind(1, limit).bind(2, m.current_account());
  std::vector<UnfiledMemory> out;
  while (true) {
    auto row = read->step();
    if (!row) return fail(row.error().message);
    if (!*row) break;
    out.push_back({read->column_int64(0), read->column_text(1), read->column_text(2), read->column_text(3)});
  }
  return out;
}

void record_librarian_pair(Database& db, std::string_view memory_text, std::string_view scope,
                           std::string_view section) {
  auto writer = db.lock_database_connection();
  ensure_librarian_pairs_table(writer);
  if (auto insert = Statement::prepare(
          writer.get(), "INSERT INTO librarian_pairs (memory_text, scope, section) VALUES (?1, ?2, ?3)")) {
    insert->bind(1, memory_text).bind(2, scope).bind(3, section);
    (void)insert->run();
  }
}

int64_t remove_never_used_sections(const MemoryAccess& m, std::string_view kept_root, int older_than_days) {
  auto writer = m.db.lock_database_connection();
  ensure_memory_sections_schema(writer);
  auto del = Statement::prepare(
      writer.get(),
      "DELETE FROM memory_sections WHERE user_id = ?3 AND id NOT IN (SELECT section_id FROM memory WHERE "
      "section_id IS NOT NULL) AND id NOT IN (SELECT parent_id FROM memory_sections WHERE parent_id IS NOT "
      "NULL) AND NOT (name = ?1 AND parent_id IS NULL) AND created_at <= datetime('now', ?2)");
  if (!del) return 0;
  const std::string age = fmt::format("-{} days", older_than_days);
  del->bind(1, kept_root).bind(2, std::string_view(age)).bind(3, m.current_account());
  if (!del->run()) return 0;
  return del->changes();
}

std::optional<CrowdedSection> find_crowded_section(const MemoryAccess& m, int64_t more_than) {
  const int64_t account = m.current_account();
  auto writer = m.db.lock_database_connection();
  ensure_memory_sections_schema(writer);
  auto find = Statement::prepare(writer.get(),
                                 "SELECT s.id, s.scope, s.name, COUNT(m.id) AS c FROM memory_sections "
                                 "s JOIN memory m ON m.section_id = "
                                 "s.id AND m.user_id = ?1 WHERE s.user_id = ?1 GROUP BY s.id HAVING c "
                                 "> ?2 ORDER BY c DESC, s.id LIMIT 1");
  if (!find) return std::nullopt;
  find->bind(1, account).bind(2, more_than);
  auto row = find->step();
  if (!row || !*row) return std::nullopt;
  CrowdedSection section;
  section.id = find->column_int64(0);
  section.scope = find->column_text(1);
  section.name = find->column_text(2);
  auto read = Statement::prepare(writer.get(),
                                 "SELECT id, key, substr(value, 1, 180) FROM memory WHERE section_id = ?1 "
                                 "AND user_id = ?2 ORDER BY updated_at DESC, id DESC LIMIT 10");
  if (!read) return std::nullopt;
  read->bind(1, section.id).bind(2, account);
  each_row(*read, [&](const Statement& r) {
    section.newest.push_back({r.column_int64(0), r.column_text(1), r.column_text(2)});
  });
  return section;
}

Status rewrite_memory_wording(Database& db, int64_t memory_id, std::string_view value,
                              std::string_view verbatim) {
  auto writer = db.lock_database_connection();
  auto update = Statement::prepare(
      writer.get(),
      "UPDATE memory SET value = ?2, verbatim = ?3, updated_at = datetime('now') WHERE id = ?1");
  if (!update) return fail(update.error().message);
  update->bind(1, memory_id).bind(2, value).bind(3, verbatim);
  if (auto done = update->run(); !done) return fail(done.error().message);
  return {};
}

std::vector<FiledMemory> list_filed_memories(const MemoryAccess& m, int64_t after_id, uint32_t limit) {
  std::vector<FiledMemory> rows;
  auto writer = m.db.lock_database_connection();
  ensure_memory_sections_schema(writer);
  auto read = Statement::prepare(
      writer.get(),
      "SELECT m.id, COALESCE(m.agent_id, ''), COALESCE(m.key, ''), substr(COALESCE(m.value, ''), 1, 240), "
      "m.pinned, s.id, s.scope, s.name, s.parent_id, p.name FROM memory m JOIN memory_sections s ON s.id = "
      "m.section_id LEFT JOIN memory_sections p ON p.id = s.parent_id WHERE m.user_id = ?1 AND m.id > ?2 "
      "ORDER "
      "BY m.id LIMIT ?3");
  if (!read) return rows;
  read->bind(1, m.current_account()).bind(2, after_id).bind(3, int64_t{limit});
  each_row(*read, [&](const Statement& row) {
    FiledMemory r;
    r.id = row.column_int64(0);
    r.agent = row.column_text(1);
    r.key = row.column_text(2);
    r.text = row.column_text(3);
    r.pinned = row.column_int64(4) != 0;
    r.section_id = row.column_int64(5);
    r.scope = row.column_text(6);
    r.name = row.column_text(7);
    if (!row.column_is_null(8)) r.parent_id = row.column_int64(8);
    if (!row.column_is_null(9)) r.parent_name = row.column_text(9);
    rows.push_back(std::move(r));
  });
  return rows;
}

std::vector<std::string> list_section_names(const MemoryAccess& m, std::string_view scope) {
  std::vector<std::string> names;
  auto writer = m.db.lock_database_connection();
  auto read = Statement::prepare(
      writer.get(), "SELECT name FROM memory_sections WHERE user_id = ?1 AND scope = ?2 ORDER BY name");
  if (!read) return names;
  read->bind(1, m.current_account()).bind(2, scope);
  each_row(*read, [&](const Statement& row) { names.push_back(row.column_text(0)); });
  return names;
}

std::optional<int64_t> find_section_at_path(const MemoryAccess& m, std::string_view scope,
                                            const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  auto writer = m.db.lock_database_connection();
  ensure_memory_sections_schema(writer);
  std::optional<int64_t> at;
  for (size_t i = 0; i < names.size(); ++i) {
    auto read =
        Statement::prepare(writer.get(),
                           "SELECT id FROM memory_sections WHERE user_id = ?1 AND scope = ?2 AND name "
                           "= ?3 AND (?4 = 0 OR parent_id = ?5) LIMIT 1");
    if (!read) return std::nullopt;
    read->bind(1, m.current_account())
        .bind(2, scope)
        .bind(3, std::string_view(names[i]))
        .bind(4, int64_t{i == 0 ? 0 : 1})
        .bind(5, at.value_or(0));
    auto row = read->step();
    if (!row || !*row) return std::nullopt;
    at = read->column_int64(0);
  }
  return at;
}

std::vector<SectionedMemory> list_sectioned_memories(const MemoryAccess& m) {
  std::vector<SectionedMemory> rows;
  auto writer = m.db.lock_database_connection();
  ensure_memory_sections_schema(writer);
  auto read = Statement::prepare(
      writer.get(),
      "SELECT m.id, COALESCE(m.agent_id, ''), COALESCE(m.key, ''), substr(COALESCE(m.value, ''), 1, 90), "
      "COALESCE(s.name, ''), COALESCE(s.scope, ''), COALESCE(m.type, '') FROM memory m JOIN "
      "memory_sections s "
      "ON s.id = m.section_id WHERE m.user_id = ?1 ORDER BY m.id");
  if (!read) return rows;
  read->bind(1, m.current_account());
  each_row(*read, [&](const Statement& row) {
    rows.push_back({row.column_int64(0), row.column_text(1), row.column_text(2), row.column_text(3),
                    row.column_text(4), row.column_text(5), row.column_text(6)});
  });
  return rows;
}

uint32_t unfile_memories(const MemoryAccess& m, const std::vector<int64_t>& ids) {
  auto writer = m.db.lock_database_connection();
  auto clear =
      Statement::prepare(writer.get(), "UPDATE memory SET section_id = NULL WHERE id = ?1 AND user_id = ?2");
  if (!clear) return 0;
  uint32_t unfiled = 0;
  for (const int64_t id : ids) {
    clear->reset();
    clear->bind(1, id).bind(2, m.current_account());
    if (clear->run()) ++unfiled;
  }
  return unfiled;
}

}  // namespace sivo::db
