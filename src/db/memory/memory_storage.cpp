#include "db/memory/memory_storage.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/memory/memory_schema.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

constexpr const char* kRowBytes = "length(CAST(key AS BLOB)) + length(CAST(value AS BLOB))";
constexpr int kPathSteps = 8;

// COUNT(*) and the byte sum of the account's rows matching `condition`; 0 and 0 on failure.
nlohmann::json count_and_bytes(ConnectionGuard& writer, int64_t account, const std::string& condition,
                               std::optional<std::string> modifier = std::nullopt) {
  int64_t rows = 0, bytes = 0;
  auto read = Statement::prepare(writer.get(), std::string("SELECT COUNT(*), COALESCE(SUM(") + kRowBytes +
                                                   "), 0) FROM memory WHERE user_id = ?1 AND " + condition);
  if (read) {
    read->bind(1, account);
    if (modifier) read->bind(2, std::string_view(*modifier));
    if (auto row = read->step(); row && *row) {
      rows = read->column_int64(0);
      bytes = read->column_int64(1);
    }
  }
  return {{"memories", rows}, {"bytes", bytes}};
}

struct SectionRow {
  int64_t id;
  std::string scope, name;
  std::optional<int64_t> parent;
  int64_t rows, bytes;
};

}  // namespace

nlohmann::json memory_storage_overview(const MemoryAccess& m) {
  const int64_t account = m.current_account();
  auto writer = m.db.lock_database_connection();
  ensure_memory_sections_schema(writer);

  nlohmann::json out = {{"memories", 0},     {"bytes", 0},        {"pinned", 0},
                        {"pinned_bytes", 0}, {"oldest", nullptr}, {"newest", nullptr}};
  if (auto totals = Statement::prepare(
          writer.get(),
          std::string("SELECT COUNT(*), COALESCE(SUM(") + kRowBytes +
              "), 0), COALESCE(SUM(pinned), 0), COALESCE(SUM(CASE WHEN pinned = 1 THEN " + kRowBytes +
              " ELSE 0 END), 0), MIN(updated_at), MAX(updated_at) FROM memory WHERE user_id = ?1")) {
    totals->bind(1, account);
    if (auto row = totals->step(); row && *row) {
      out["memories"] = totals->column_int64(0);
      out["bytes"] = totals->column_int64(1);
      out["pinned"] = totals->column_int64(2);
      out["pinned_bytes"] = totals->column_int64(3);
      if (!totals->column_is_null(4)) out["oldest"] = totals->column_text(4);
      if (!totals->column_is_null(5)) out["newest"] = totals->column_text(5);
    }
  }
  out["unfiled"] = count_and_bytes(writer, account, "section_id IS NULL");
  out["never_recalled"] = count_and_bytes(writer, account, "pinned = 0 AND COALESCE(recall_count, 0) = 0");
  nlohmann::json ages = nlohmann::json::array();
  for (int days : {30, 90, 180, 365}) {
    nlohmann::json mark = count_and_bytes(writer, account, "pinned = 0 AND updated_at <= datetime('now', ?2)",
                                          "-" + std::to_string(days) + " days");
    mark["days"] = days;
    ages.push_back(std::move(mark));
  }
  out["ages"] = std::move(ages);

  // The account's own sections, each with the rows filed directly in it.
  std::vector<SectionRow> sections;
  if (auto read = Statement::prepare(
          writer.get(),
          std::string("SELECT s.id, s.scope, s.name, s.parent_id, (SELECT COUNT(*) FROM memory m "
                      "WHERE m.section_id = s.id AND m.user_id = ?1), (SELECT COALESCE(SUM(") +
              "length(CAST(m.key AS BLOB)) + length(CAST(m.value AS BLOB))), 0) FROM memory m WHERE "
              "m.section_id = s.id AND m.user_id = ?1) FROM memory_sections s WHERE s.user_id = ?1")) {
    read->bind(1, account);
    while (true) {
      auto row = read->step();
      if (!row || !*row) break;
      if (read->column_type(0) != SQLITE_INTEGER || read->column_type(1) != SQLITE_TEXT ||
          read->column_type(2) != SQLITE_TEXT ||
          (!read->column_is_null(3) && read->column_type(3) != SQLITE_INTEGER))
        continue;
      sections.push_back(
          {read->column_int64(0), read->column_text(1), read->column_text(2),
           read->column_is_null(3) ? std::nullopt : std::optional<int64_t>(read->column_int64(3)),
           read->column_int64(4), read->column_int64(5)});
    }
  }
  std::unordered_map<int64_t, const SectionRow*> by_id;
  for (const auto& s : sections) by_id.emplace(s.id, &s);
  struct Branch {
    std::string sort_key;
    std::string scope;
    nlohmann::json object;
  };
  std::vector<Branch> branches;
  for (const auto& s : sections) {
    std::vector<std::string> path{s.name};
    std::unordered_set<int64_t> visited{s.id};
    std::optional<int64_t> parent = s.parent;
    for (int step = 0; step < kPathSteps && parent; ++step) {
      auto it = by_id.find(*parent);
      if (it == by_id.end() || !visited.insert(*parent).second) break;
      path.push_back(it->second->name);
      parent = it->second->parent;
    }
    std::reverse(path.begin(), path.end());
    std::string key;
    for (size_t i = 0; i < path.size(); ++i) key += (i ? "\x01" : "") + path[i];
    branches.push_back({key,
                        s.scope,
                        {{"id", s.id},
                         {"scope", s.scope},
                         {"name", s.name},
                         {"depth", path.size() - 1},
                         {"path", path},
                         {"memories", s.rows},
                         {"bytes", s.bytes}}});
  }
  std::stable_sort(branches.begin(), branches.end(), [](const Branch& a, const Branch& b) {
    if (a.scope != b.scope) return a.scope < b.scope;
    return a.sort_key < b.sort_key;
  });
  nlohmann::json listed = nlohmann::json::array();
  for (auto& b : branches) listed.push_back(std::move(b.object));
  out["branches"] = std::move(listed);

  int64_t pages = 0, page_size = 0;
  if (auto read = Statement::prepare(writer.get(), "PRAGMA page_count"))
    if (auto row = read->step(); row && *row) pages = read->column_int64(0);
  if (auto read = Statement::prepare(writer.get(), "PRAGMA page_size"))
    if (auto row = read->step(); row && *row) page_size = read->column_int64(0);
  int64_t size = 0;
  if (__builtin_mul_overflow(pages, page_size, &size)) size = std::numeric_limits<int64_t>::max();
  out["database_bytes"] = size;
  return out;
}

}  // namespace sivo::db
