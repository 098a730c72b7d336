#include "db/memory/memory_inbox.h"

#include "db/memory/memory_embeddings.h"
#include "db/memory/memory_schema.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

nlohmann::json optional_text(Statement& read, int column) {
  return read.column_is_null(column) ? nlohmann::json(nullptr) : nlohmann::json(read.column_text(column));
}

}  // namespace

Result<int64_t> add_memory_inbox_item(Database& db, std::string_view source, std::string_view content,
                                      const std::optional<std::string>& media_path,
                                      const std::optional<std::string>& media_kind) {
  auto writer = db.lock_database_connection();
  ensure_memory_inbox_table(writer);
  if (auto find =
          Statement::prepare(writer.get(),
                             "SELECT id FROM memory_inbox WHERE user_id = ?1 AND status = 'pending' AND "
                             "content = ?2 LIMIT 1")) {
    find->bind(1, kOwnerAccountId).bind(2, content);
    if (auto row = find->step(); row && *row) {
      const int64_t id = find->column_int64(0);
      if (auto touch = Statement::prepare(
              writer.get(), "UPDATE memory_inbox SET created_at = datetime('now') WHERE id = ?1")) {
        touch->bind(1, id);
        (void)touch->run();
      }
      return id;
    }
  }
  auto insert =
      Statement::prepare(writer.get(),
                         "INSERT INTO memory_inbox (user_id, source, content, media_path, media_kind) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return fail(insert.error().message);
  insert->bind(1, kOwnerAccountId).bind(2, source).bind(3, content);
  if (media_path)
    insert->bind(4, std::string_view(*media_path));
  else
    insert->bind(4, nullptr);
  if (media_kind)
    insert->bind(5, std::string_view(*media_kind));
  else
    insert->bind(5, nullptr);
  if (auto done = insert->run(); !done) return fail(done.error().message);
  return insert->last_insert_rowid();
}

std::vector<nlohmann::json> list_pending_inbox_items(Database& db, int64_t limit, bool unjudged_only) {
  std::vector<nlohmann::json> items;
  auto writer = db.lock_database_connection();
  ensure_memory_inbox_table(writer);
  auto read =
      Statement::prepare(writer.get(),
                         "SELECT id, source, content, media_path, media_kind, created_at FROM memory_inbox "
                         "WHERE user_id = ?1 AND status = 'pending' AND (?3 = 0 OR judged_at IS NULL) ORDER BY "
                         "id DESC LIMIT ?2");
  if (!read) return items;
  read->bind(1, kOwnerAccountId).bind(2, limit).bind(3, int64_t{unjudged_only ? 1 : 0});
  while (true) {
    auto row = read->step();
    if (!row || !*row) break;
    items.push_back({{"id", read->column_int64(0)},
                     {"source", read->column_text(1)},
                     {"content", read->column_text(2)},
                     {"media_path", optional_text(*read, 3)},
                     {"media_kind", optional_text(*read, 4)},
                     {"created_at", read->column_text(5)}});
  }
  return items;
}

void mark_inbox_item_judged(Database& db, int64_t item_id) {
  auto writer = db.lock_database_connection();
  ensure_memory_inbox_table(writer);
  if (auto mark = Statement::prepare(writer.get(), "UPDATE memory_inbox SET judged_at = datetime('now') WHERE id = ?1")) {
    mark->bind(1, item_id);
    (void)mark->run();
  }
}

Result<std::optional<int64_t>> resolve_inbox_item(const MemoryAccess& m, int64_t item_id, bool keep) {
  std::string key = "inbox_" + std::to_string(item_id);
  std::string content;
  int64_t memory_id = 0;
  {
    auto writer = m.db.lock_database_connection();
    ensure_memory_inbox_table(writer);
    if (!keep) {
      auto drop =
          Statement::prepare(writer.get(), "UPDATE memory_inbox SET status = 'dropped' WHERE id = ?1");
      if (!drop) return fail(drop.error().message);
      drop->bind(1, item_id);
      if (auto done = drop->run(); !done) return fail(done.error().message);
      return std::optional<int64_t>();
    }
    auto read =
        Statement::prepare(writer.get(), "SELECT content, media_path FROM memory_inbox WHERE id = ?1");
    if (!read) return fail(read.error().message);
    read->bind(1, item_id);
    auto row = read->step();
    if (!row) return fail(row.error().message);
    if (!*row) return fail("no inbox item " + std::to_string(item_id));
    content = read->column_text(0);
    const bool has_media = !read->column_is_null(1);
    const std::string media = read->column_text(1);
    auto upsert = Statement::prepare(
        writer.get(),
        "INSERT INTO memory (user_id, agent_id, key, value, type, pinned, media_path) VALUES (?1, 'global', "
        "?2, ?3, "
        "'facts', 0, ?4) ON CONFLICT(user_id, agent_id, key) DO UPDATE SET value = excluded.value");
    if (!upsert) return fail(upsert.error().message);
    upsert->bind(1, kOwnerAccountId).bind(2, std::string_view(key)).bind(3, std::string_view(content));
    if (has_media)
      upsert->bind(4, std::string_view(media));
    else
      upsert->bind(4, nullptr);
    if (auto done = upsert->run(); !done) return fail(done.error().message);
    auto lookup = Statement::prepare(
        writer.get(), "SELECT id FROM memory WHERE user_id = ?1 AND agent_id = 'global' AND key = ?2");
    if (!lookup) return fail(lookup.error().message);
    lookup->bind(1, kOwnerAccountId).bind(2, std::string_view(key));
    auto found = lookup->step();
    if (!found) return fail(found.error().message);
    if (!*found) return fail("the kept inbox item's memory entry is missing");
    memory_id = lookup->column_int64(0);
    auto mark = Statement::prepare(writer.get(),
                                   "UPDATE memory_inbox SET status = 'kept', memory_id = ?2 WHERE id = ?1");
    if (!mark) return fail(mark.error().message);
    mark->bind(1, item_id).bind(2, memory_id);
    if (auto done = mark->run(); !done) return fail(done.error().message);
  }
  insert_memory_embedding(m, kOwnerAccountId, "global", memory_id, key, content);
  return std::optional<int64_t>(memory_id);
}

}  // namespace sivo::db
