#include "db/memory/memory_sections.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/text.h"
#include "core/text_scan.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_schema.h"
#include "db/row_reading.h"

namespace sivo::db {
namespace {

constexpr std::string_view kPathChars = "/|\\()[]{}<>,;:\"\n\r\t";

bool has_path_char(std::string_view name) { return name.find_first_of(kPathChars) != std::string_view::npos; }

std::optional<int64_t> find_section(ConnectionGuard& writer, int64_t account, std::string_view scope,
                                    std::string_view name) {
  auto read = Statement::prepare(
      writer.get(), "SELECT id FROM memory_sections WHERE user_id = ?3 AND scope = ?1 AND name = ?2");
  if (!read) return std::nullopt;
  read->bind(1, scope).bind(2, name).bind(3, account);
  return first_int64(*read);
}

template <class T>
void bind_optional(Statement& s, int index, const std::optional<T>& v) {
  if (v)
    s.bind(index, *v);
  else
    s.bind(index, nullptr);
}

// Makes room on a full level: the weakest sibling (fewest entries, subsections counting 3, oldest
// first; never "user") goes under the sibling with the most entries of its own.
void fold_weakest_sibling(ConnectionGuard& writer, int64_t account, std::string_view scope,
                          std::optional<int64_t> parent) {
  std::optional<int64_t> weakest;
  if (auto read =
          Statement::prepare(writer.get(),
                             "SELECT s.id FROM memory_sections s WHERE s.user_id = ?3 AND s.scope = ?1 AND "
                             "s.parent_id IS ?2 AND s.name "
                             "!= 'user' ORDER BY (SELECT COUNT(*) FROM memory m WHERE m.section_id = s.id) + "
                             "3 * (SELECT COUNT(*) FROM "
                             "memory_sections c WHERE c.parent_id = s.id), s.created_at, s.id LIMIT 1")) {
    read->bind(1, scope).bind(3, account);
    bind_optional(*read, 2, parent);
    auto row = read->step();
    if (row && *row) weakest = read->column_int64(0);
  }
  if (!weakest) return;
  std::optional<int64_t> largest;
  if (auto read = Statement::prepare(writer.get(),
                                     "SELECT s.id FROM memory_sections s WHERE s.user_id = ?3 AND s.scope = "
                                     "?1 AND s.parent_id IS ?2 AND s.id != "
                                     "?4 AND s.name != 'user' ORDER BY (SELECT COUNT(*) FROM memory m WHERE "
                                     "m.section_id = s.id) DESC, s.id LIMIT 1")) {
    read->bind(1, scope).bind(3, account).bind(4, *weakest);
    bind_optional(*read, 2, parent);
    auto row = read->step();
    if (row && *row) largest = read->column_int64(0);
  }
  if (!largest) return;
  if (auto move =
          Statement::prepare(writer.get(), "UPDATE memory_sections SET parent_id = ?1 WHERE id = ?2")) {
    move->bind(1, *largest).bind(2, *weakest);
    (void)move->run();
  }
}

nlohmann::json branch_record(Statement& row) {
  const bool pinned = row.column_int64(4) != 0;
  const std::string type = normalize_memory_type(row.column_text(3));
  auto text_or_null = [&](int column) -> nlohmann::json {
    if (row.column_is_null(column)) return nullptr;
    return row.column_text(column);
  };
  nlohmann::ordered_json r;
  r["id"] = row.column_int64(0);
  r["key"] = row.column_text(1);
  r["value"] = row.column_text(2);
  r["text"] = row.column_text(2);
  r["type"] = type;
  r["area"] = type;
  r["pinned"] = pinned;
  r["score"] = pinned ? 1001.0 : 1.0;
  r["effective_score"] = pinned ? 1001.0 : 1.0;
  r["updated_at"] = row.column_text(5);
  r["agent_id"] = row.column_is_null(6) ? std::string("global") : row.column_text(6);
  r["source"] = row.column_text(7);
  r["section_id"] = row.column_is_null(8) ? nlohmann::json(nullptr) : nlohmann::json(row.column_int64(8));
  r["section"] = text_or_null(9);
  r["section_scope"] = text_or_null(11);
  r["media_path"] = text_or_null(10);
  r["verbatim"] = text_or_null(12);
  r["ttl_at"] = text_or_null(13);
  // The node's JSON objects keep their keys sorted: the record's own order ends here.
  return nlohmann::json(r);
}

std::optional<std::string> filter_or_none(const std::optional<std::string>& f) {
  if (!f) return std::nullopt;
  std::string t(text::trim(*f));
  if (t.empty() || t == "all") return std::nullopt;
  return t;
}

}  // namespace

Result<int64_t> ensure_memory_section(const MemoryAccess& m, std::string_view scope_in,
                                      std::string_view name_in, std::optional<int64_t> parent_id) {
  const int64_t account = m.current_account();
  std::string scope(text::trim(scope_in));
  if (scope.empty()) scope = "general";
  const std::string name = text::to_lower(text::trim(name_in));
  const size_t chars = text::char_count(name);
  if (chars < 1 || chars > 40) return fail("section name must be 1-40 chars");
  if (has_path_char(name))
    return fail("'" + name + "' is a path, not a section name \xE2\x80\x94 read it with memory_section_path");
  auto writer = m.db.lock_database_connection();
  ensure_memory_sections_schema(writer);
  if (auto existing = find_section(writer, account, scope, name)) return *existing;
  int64_t siblings = 0;
  if (auto count = Statement::prepare(
          writer.get(),
          "SELECT COUNT(*) FROM memory_sections WHERE user_id = ?3 AND scope = ?1 AND parent_id IS ?2")) {
    count->bind(1, std::string_view(scope)).bind(3, account);
    bind_optional(*count, 2, parent_id);
    auto row = count->step();
    if (row && *row) siblings = count->column_int64(0);
  }
  if (siblings > 6) fold_weakest_sibling(writer, account, scope, parent_id);
  auto insert = Statement::prepare(
      writer.get(), "INSERT INTO memory_sections (user_id, scope, name, parent_id) VALUES (?4, ?1, ?2, ?3)");
  if (!insert) return fail(insert.error().message);
  insert->bind(1, std::string_view(scope)).bind(2, std::string_view(name)).bind(4, account);
  bind_optional(*insert, 3, parent_id);
  if (auto status = insert->run(); !status) return fail(status.error().message);
  if (auto id = find_section(writer, account, scope, name)) return *id;
  return fail("section vanished after its insert");
}

Result<int64_t> ensure_user_memory_section(const MemoryAccess& m) {
  auto id = ensure_memory_section(m, "general", "user", std::nullopt);
  if (!id) return id;
  auto writer = m.db.lock_database_connection();
  if (auto detach = Statement::prepare(
          writer.get(),
          "UPDATE memory_sections SET parent_id = NULL WHERE id = ?1 AND parent_id IS NOT NULL")) {
    detach->bind(1, *id);
    (void)detach->run();
  }
  return id;
}

Status set_memory_section(const MemoryAccess& m, int64_t memory_id, int64_t section_id) {
  auto writer = m.db.lock_database_connection();
  auto update =
      Statement::prepare(writer.get(), "UPDATE memory SET section_id = ?1 WHERE id = ?2 AND user_id = ?3");
  if (!update) return fail(update.error().message);
  update->bind(1, section_id).bind(2, memory_id).bind(3, m.current_account());
  return update->run();
}

std::vector<std::string> parse_memory_section_path(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(kPathChars, start);
    if (end == std::string_view::npos) end = path.size();
    const std::string lowered = text::to_lower(text::trim(path.substr(start, end - start)));
    std::string kept;
    for (const text::TextChar& c : text::decode_chars(lowered)) {
      const std::string_view bytes = std::string_view(lowered).substr(c.offset, c.size);
      if (text::is_unicode_space(c.cp))
        kept += ' ';
      else if (c.cp == U'_' || c.cp == U'-' || (c.cp != 0xFFFD && is_memory_alnum(c.cp)))
        kept.append(bytes);
    }
    std::string piece =
        std::string(text::trim(text::utf8_prefix_chars(text::collapse_white_space(kept), 40)));
    if (!piece.empty() && (segments.empty() || segments.back() != piece))
      segments.push_back(std::move(piece));
    start = end + 1;
  }
  return segments;
}

Result<nlohmann::json> load_memory_wheel(const MemoryAccess& m, std::string_view scope,
                                         const std::optional<std::string>& agent) {
  const int64_t account = m.current_account();
  const bool all_scopes = text::ascii_lower(text::trim(scope)) == "all";
  const auto agent_filter = filter_or_none(agent);
  struct Row {
    int64_t id;
    std::string name;
    std::optional<int64_t> parent;
    int64_t members;
    bool fresh;
    std::string scope;
  };
  std::vector<Row> rows;
  int64_t unfiled = 0;
  {
    auto writer = m.db.lock_database_connection();
    ensure_memory_sections_schema(writer);
    auto read = Statement::prepare(
        writer.get(),
        "SELECT s.id, s.name, s.parent_id, (SELECT COUNT(*) FROM memory m WHERE m.section_id = s.id AND "
        "m.user_id = ?3 "
        "AND (?2 IS NULL OR m.agent_id = ?2)), s.created_at >= datetime('now','-2 days'), s.scope FROM "
        "memory_sections s WHERE s.user_id = ?3 AND (?1 = 'all' OR s.scope = ?1) ORDER BY 4 DESC");
    if (!read) return fail(read.error().message);
    read->bind(1, all_scopes ? std::string_view("all") : scope).bind(3, account);
    bind_optional(*read, 2, agent_filter);
    while (true) {
      auto row = read->step();
      if (!row) return fail(row.error().message);
      if (!*row) break;
      rows.push_back({read->column_int64(0), read->column_text(1),
                      read->column_is_null(2) ? std::nullopt : std::optional<int64_t>(read->column_int64(2)),
                      read->column_int64(3), read->column_int64(4) != 0, read->column_text(5)});
    }
    if (auto count = Statement::prepare(writer.get(),
                                        "SELECT COALESCE(agent_id, ''), COUNT(*) FROM memory WHERE "
                                        "section_id IS NULL AND user_id = ?1 AND (?2 IS "
                                        "NULL OR agent_id = ?2) GROUP BY agent_id")) {
      count->bind(1, account);
      bind_optional(*count, 2, agent_filter);
      each_row(*count, [&](const Statement& row) {
        if (all_scopes || normalize_memory_scope(row.column_text(0)) == scope) unfiled += row.column_int64(1);
      });
    }
  }
  std::map<int64_t, size_t> index;
  for (size_t i = 0; i < rows.size(); ++i) index[rows[i].id] = i;
  std::vector<int64_t> total(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    total[i] += rows[i].members;
    std::set<int64_t> visited{rows[i].id};
    std::optional<int64_t> parent = rows[i].parent;
    for (int step = 0; step < 8 && parent; ++step) {
      auto it = index.find(*parent);
      if (it == index.end() || !visited.insert(*parent).second) break;
      total[it->second] += rows[i].members;
      parent = rows[it->second].parent;
    }
  }
  std::vector<std::pair<int64_t, nlohmann::json>> listed;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].parent) continue;
    nlohmann::json subs = nlohmann::json::array();
    for (size_t j = 0; j < rows.size(); ++j)
      if (rows[j].parent == rows[i].id && total[j] > 0)
        subs.push_back({{"id", rows[j].id}, {"name", rows[j].name}, {"members", total[j]}});
    if (total[i] > 0 || !subs.empty() || rows[i].fresh)
      listed.emplace_back(total[i], nlohmann::json{{"id", rows[i].id},
                                                   {"name", rows[i].name},
                                                   {"members", total[i]},
                                                   {"scope", rows[i].scope},
                                                   {"subsections", std::move(subs)}});
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  nlohmann::json sections = nlohmann::json::array();
  for (auto& [t, s] : listed) sections.push_back(std::move(s));
  return nlohmann::json{
      {"scope", std::string(scope)}, {"sections", std::move(sections)}, {"unfiled", unfiled}};
}

Result<std::vector<nlohmann::json>> load_memory_wheel_branch(const MemoryAccess& m, int64_t user_id,
                                                             const std::optional<std::string>& type_filter,
                                                             const std::optional<std::string>& agent_filter,
                                                             std::optional<int64_t> section_id,
                                                             uint32_t limit) {
  const int64_t account = m.resolve(user_id);
  std::optional<std::string> type;
  if (auto t = filter_or_none(type_filter)) type = normalize_memory_type(*t);
  const auto agent = filter_or_none(agent_filter);
  const int64_t capped = limit == 0 ? 1 : std::min<int64_t>(limit, 20000);
  auto writer = m.db.lock_database_connection();
  ensure_memory_sections_schema(writer);
  ensure_memory_inbox_table(writer);
  auto read = Statement::prepare(writer.get(),
                                 "WITH RECURSIVE branch(id, depth) AS (SELECT ?4, 0 WHERE ?4 IS NOT NULL "
                                 "UNION SELECT c.id, b.depth + 1 FROM "
                                 "memory_sections c JOIN branch b ON c.parent_id = b.id WHERE b.depth < 8) "
                                 "SELECT m.id, m.key, m.value, m.type, "
                                 "m.pinned, m.updated_at, m.agent_id, m.source, m.section_id, s.name, "
                                 "m.media_path, s.scope, m.verbatim, "
                                 "m.ttl_at FROM memory m LEFT JOIN memory_sections s ON s.id = m.section_id "
                                 "WHERE m.user_id = ?1 AND (?2 IS NULL "
                                 "OR m.agent_id = ?2) AND (?4 IS NULL OR m.section_id IN (SELECT id FROM "
                                 "branch)) ORDER BY m.pinned DESC, "
                                 "m.updated_at DESC LIMIT ?3");
  if (!read) return fail(read.error().message);
  read->bind(1, account).bind(3, capped);
  bind_optional(*read, 2, agent);
  bind_optional(*read, 4, section_id);
  std::vector<nlohmann::json> records;
  while (true) {
    auto row = read->step();
    if (!row) return fail(row.error().message);
    if (!*row) break;
    if (type && normalize_memory_type(read->column_text(3)) != *type) continue;
    records.push_back(branch_record(*read));
  }
  return records;
}

Result<std::vector<nlohmann::json>> list_account_memories(const MemoryAccess& m,
                                                          const std::optional<std::string>& type_filter) {
  return load_memory_wheel_branch(m, m.current_account(), type_filter, std::nullopt, std::nullopt, 1000);
}

void MemoryScopeFilter::bind(Statement& statement) const {
  if (sql.empty()) return;
  statement.bind(10, std::string_view(scopes_json)).bind(11, std::string_view(agents_json));
}

MemoryScopeFilter memory_scope_sql_filter(const std::vector<std::string>& scopes) {
  MemoryScopeFilter filter;
  if (scopes.empty()) return filter;
  nlohmann::json scope_list = nlohmann::json::array();
  nlohmann::json agent_list = nlohmann::json::array();
  auto add_agent = [&](const std::string& a) {
    if (std::find(agent_list.begin(), agent_list.end(), a) == agent_list.end()) agent_list.push_back(a);
  };
  for (const std::string& scope : scopes) {
    scope_list.push_back(scope);
    const std::string lowered = text::to_lower(text::trim(scope));
    if (lowered == "general") {
      add_agent("general");
      add_agent("global");
      add_agent("sivo");
    } else if (!lowered.empty()) {
      add_agent(lowered);
    }
  }
  filter.sql =
      " AND (s.scope IS NULL OR lower(s.scope) IN (SELECT value FROM json_each(?10)) OR "
      "lower(COALESCE(m.agent_id, "
      "'')) IN (SELECT value FROM json_each(?11)))";
  filter.scopes_json = scope_list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  filter.agents_json = agent_list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return filter;
}

}  // namespace sivo::db
