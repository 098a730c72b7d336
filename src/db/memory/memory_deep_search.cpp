#include "db/memory/memory_deep_search.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>

#include "core/text.h"
#include "db/memory/memory_search.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

// "%Y-%m-%d %H:%M:%S" of Unix milliseconds (seconds by floor division); "" outside the range.
std::string utc_of_millis(int64_t ms) {
  const int64_t seconds = ms / 1000 - ((ms % 1000) < 0 ? 1 : 0);
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char out[32];
  if (std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "";
  return out;
}

std::string text_or(Statement& read, int column, const char* fallback) {
  return read.column_is_null(column) ? std::string(fallback) : read.column_text(column);
}

Result<std::vector<nlohmann::json>> search_one_store(const MemoryAccess& m, std::string_view store,
                                                     const std::optional<std::string>& pattern,
                                                     uint32_t limit) {
  std::vector<nlohmann::json> items;
  auto writer = m.db.lock_database_connection();
  if (store == "episodes_deep") {
    auto read =
        Statement::prepare(writer.get(),
                           "SELECT id, project_id, kind, summary, created_at FROM autonomy_project_episodes "
                           "WHERE user_id = ?1 AND (?2 IS NULL OR summary LIKE ?2 OR kind LIKE ?2 OR "
                           "project_id LIKE ?2) ORDER BY created_at DESC LIMIT ?3");
    if (!read) return fail(read.error().message);
    read->bind(1, m.current_account());
    if (pattern)
      read->bind(2, std::string_view(*pattern));
    else
      read->bind(2, nullptr);
    read->bind(3, static_cast<int64_t>(limit));
    while (true) {
      auto row = read->step();
      if (!row) return fail(row.error().message);
      if (!*row) break;
      items.push_back({{"id", read->column_text(0)},
                       {"key", text_or(*read, 2, "episode")},
                       {"text", text_or(*read, 3, "")},
                       {"value", ""},
                       {"type", "episodes"},
                       {"area", "episodes"},
                       {"agent_id", text_or(*read, 1, "autonomy")},
                       {"pinned", false},
                       {"score", 1.0},
                       {"readonly", true},
                       {"updated_at", text_or(*read, 4, "")}});
    }
    return items;
  }
  if (store == "ledger") {
    auto read =
        Statement::prepare(writer.get(),
                           "SELECT id, entry_type, summary, status, file_path, updated_at FROM task_ledger "
                           "WHERE (?1 IS NULL OR summary LIKE ?1 OR entry_type LIKE ?1 OR file_path LIKE ?1) "
                           "ORDER BY updated_at DESC LIMIT ?2");
    if (!read) return fail(read.error().message);
    if (pattern)
      read->bind(1, std::string_view(*pattern));
    else
      read->bind(1, nullptr);
    read->bind(2, static_cast<int64_t>(limit));
    while (true) {
      auto row = read->step();
      if (!row) return fail(row.error().message);
      if (!*row) break;
      if (read->column_type(5) != SQLITE_INTEGER) return fail("task ledger updated_at is not an integer");
      std::string text = text_or(*read, 2, "");
      if (!read->column_is_null(4) && !read->column_text(4).empty())
        text += " [" + read->column_text(4) + "]";
      items.push_back({{"id", read->column_text(0)},
                       {"key", text_or(*read, 1, "entry")},
                       {"text", text},
                       {"value", ""},
                       {"type", "ledger"},
                       {"area", "ledger"},
                       {"agent_id", text_or(*read, 3, "run")},
                       {"pinned", false},
                       {"score", 1.0},
                       {"readonly", true},
                       {"updated_at", utc_of_millis(read->column_int64(5))}});
    }
    return items;
  }
  return fail("unknown deep store: " + std::string(store));
}

}  // namespace

Result<std::vector<nlohmann::json>> deep_memory_search(const MemoryAccess& m, std::string_view store,
                                                       std::string_view query, uint32_t limit,
                                                       bool include_ledger) {
  const std::string q(text::trim(query));
  std::optional<std::string> pattern;
  if (!q.empty()) {
    std::string stripped;
    for (char c : q)
      if (c != '%') stripped += c;
    pattern = "%" + stripped + "%";
  }
  if (store == "ledger" && !include_ledger) return fail("ledger_owner_only");
  if (store != "all") return search_one_store(m, store, pattern, limit);

  std::vector<nlohmann::json> items;
  if (!q.empty()) {
    if (auto hits = recall_memories_for_chat(m, kOwnerAccountId, q, memory_scopes_with_general(""))) {
      for (size_t i = 0; i < hits->size() && i < 8; ++i) {
        nlohmann::json hit = std::move((*hits)[i]);
        if (hit.is_object()) hit["source_store"] = "memory";
        items.push_back(std::move(hit));
      }
    }
  }
  for (std::string_view part : {std::string_view("episodes_deep"), std::string_view("ledger")}) {
    if (part == "ledger" && !include_ledger) continue;
    auto found = search_one_store(m, part, pattern, std::min<uint32_t>(limit, 60));
    if (!found) continue;
    for (auto& item : *found) {
      if (item.is_object()) item["source_store"] = std::string(part);
      items.push_back(std::move(item));
    }
  }
  if (items.size() > limit) items.resize(limit);
  return items;
}

}  // namespace sivo::db
