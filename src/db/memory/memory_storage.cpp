#include "db/memory/memory_storage.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text.h"
#include "db/memory/memory_model.h"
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

nlohmann::json memory_storage_review(const MemoryAccess& m, uint32_t limit) {
  const int64_t account = m.current_account();
  auto writer = m.db.lock_database_connection();
  int64_t candidates = 0;
  if (auto count =
          Statement::prepare(writer.get(), "SELECT COUNT(*) FROM memory WHERE user_id = ?1 AND pinned = 0")) {
    count->bind(1, account);
    if (auto row = count->step(); row && *row) candidates = count->column_int64(0);
  }
  nlohmann::json rows = nlohmann::json::array();
  int64_t bytes = 0;
  if (auto read = Statement::prepare(
          writer.get(),
          std::string("SELECT id, key, value, type, updated_at, COALESCE(recall_count, 0), "
                      "last_recalled_at, ttl_at, ") +
              kRowBytes +
              " FROM memory WHERE user_id = ?1 AND pinned = 0 ORDER BY COALESCE(recall_count, 0), "
              "COALESCE(last_recalled_at, ''), updated_at LIMIT ?2")) {
    read->bind(1, account).bind(2, static_cast<int64_t>(limit));
    while (true) {
      auto row = read->step();
      if (!row || !*row) break;
      auto optional_text = [&](int column) {
        return read->column_is_null(column) ? nlohmann::json(nullptr)
                                            : nlohmann::json(read->column_text(column));
      };
      bytes += read->column_int64(8);
      rows.push_back({{"id", read->column_int64(0)},
                      {"key", read->column_text(1)},
                      {"preview", text::utf8_prefix_chars(read->column_text(2), 160)},
                      {"area", normalize_memory_type(read->column_text(3))},
                      {"updated_at", read->column_text(4)},
                      {"recall_count", read->column_int64(5)},
                      {"last_recalled_at", optional_text(6)},
                      {"ttl_at", optional_text(7)},
                      {"bytes", read->column_int64(8)}});
    }
  }
  return {{"proposed", rows.size()}, {"bytes", bytes}, {"candidates", candidates}, {"rows", std::move(rows)}};
}

nlohmann::json run_memory_forget(const MemoryAccess& m, const MemoryForgetCut& cut, bool include_pinned,
                                 bool apply, std::optional<int64_t> confirm) {
  static constexpr const char* kLabels[] = {"older", "branch", "everything", "only"};
  const int64_t account = m.current_account();
  auto writer = m.db.lock_database_connection();
  ensure_memory_sections_schema(writer);
  // The branch walks the account's own sections only.
  auto read = Statement::prepare(
      writer.get(),
      std::string(
          "WITH RECURSIVE branch(id, depth) AS (SELECT ?3, 0 WHERE ?3 IS NOT NULL UNION SELECT s.id, "
          "b.depth + 1 FROM memory_sections s JOIN branch b ON s.parent_id = b.id WHERE b.depth < 8 AND "
          "s.user_id = ?1) SELECT m.id, m.key, m.value, m.pinned, m.updated_at, ") +
          "length(CAST(m.key AS BLOB)) + length(CAST(m.value AS BLOB)) FROM memory m WHERE m.user_id = ?1 "
          "AND "
          "(?2 IS NULL OR m.updated_at <= datetime('now', ?2)) AND (?3 IS NULL OR m.section_id IN (SELECT id "
          "FROM "
          "branch)) ORDER BY m.updated_at");
  if (!read) return {{"error", read.error().message}};
  read->bind(1, account);
  if (cut.kind == MemoryForgetCut::Kind::Older)
    read->bind(2, "-" + std::to_string(std::max<int64_t>(cut.days, 1)) + " days");
  else
    read->bind(2, nullptr);
  if (cut.kind == MemoryForgetCut::Kind::Branch)
    read->bind(3, cut.section_id);
  else
    read->bind(3, nullptr);
  struct Selected {
    int64_t id, bytes;
    std::string key, value, updated_at;
  };
  std::vector<Selected> selected;
  int64_t pinned_kept = 0, pinned_kept_bytes = 0;
  const std::unordered_set<int64_t> only(cut.ids.begin(), cut.ids.end());
  while (true) {
    auto row = read->step();
    if (!row || !*row) break;
    const int64_t id = read->column_int64(0);
    if (cut.kind == MemoryForgetCut::Kind::Only && !only.contains(id)) continue;
    const int64_t size = read->column_int64(5);
    if (read->column_int64(3) != 0 && !include_pinned) {
      ++pinned_kept;
      pinned_kept_bytes += size;
      continue;
    }
    selected.push_back({id, size, read->column_text(1), read->column_text(2), read->column_text(4)});
  }
  nlohmann::json listed = nlohmann::json::array();
  int64_t bytes = 0;
  for (const auto& r : selected) {
    bytes += r.bytes;
    if (listed.size() < 40)
      listed.push_back({{"id", r.id},
                        {"key", r.key},
                        {"preview", text::utf8_prefix_chars(r.value, 160)},
                        {"updated_at", r.updated_at},
                        {"bytes", r.bytes}});
  }
  const int64_t matched = static_cast<int64_t>(selected.size());
  nlohmann::json refused = nullptr;
  bool applied = false;
  int64_t deleted = 0, freed = 0;
  if (apply && !confirm) {
    refused = "confirm_required";
  } else if (apply && *confirm != matched) {
    refused = "count_moved";
  } else if (apply) {
    applied = true;
    auto del = Statement::prepare(writer.get(), "DELETE FROM memory WHERE id = ?1 AND user_id = ?2");
    auto vectors = Statement::prepare(writer.get(), "DELETE FROM memory_embeddings WHERE memory_id = ?1");
    for (const auto& r : selected) {
      if (!del) break;
      del->reset();
      del->bind(1, r.id).bind(2, account);
      if (!del->run() || del->changes() != 1) continue;
      ++deleted;
      freed += r.bytes;
      if (vectors) {
        vectors->reset();
        vectors->bind(1, r.id);
        (void)vectors->run();
      }
    }
  }
  return {
      {"dry", !apply},
      {"cut", kLabels[static_cast<int>(cut.kind)]},
      {"applied", applied},
      {"refused", refused},
      {"matched", matched},
      {"bytes", bytes},
      {"pinned_kept", pinned_kept},
      {"pinned_kept_bytes", pinned_kept_bytes},
      {"oldest", selected.empty() ? nlohmann::json(nullptr) : nlohmann::json(selected.front().updated_at)},
      {"newest", selected.empty() ? nlohmann::json(nullptr) : nlohmann::json(selected.back().updated_at)},
      {"deleted", deleted},
      {"freed_bytes", freed},
      {"rows", std::move(listed)}};
}

}  // namespace sivo::db
