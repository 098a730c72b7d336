// The memory consolidation run once per start: project and chat digests, shared-term edges and the
// typed edges of the memory graph, each written for the account that owns its rows.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/hash.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/database.h"
#include "db/memory/memory_graph.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_term_index.h"
#include "db/row_reading.h"
#include "db/schema.h"
#include "db/statement.h"
#include "db/stores/sync_conversation_map.h"
#include "db/sync_applying.h"
#include "db/upgrades.h"

namespace sivo::db {
namespace {

// Rows per account that the shared-term pass compares (pairs grow with the square of it).
constexpr int kSharedTermRowsPerAccount = 2000;

bool upsert_digest(ConnectionGuard& writer, int64_t account, std::string_view key, std::string_view value,
                   std::string_view agent, std::optional<std::string_view> updated_at) {
  auto upsert = Statement::prepare(writer.get(),
                                   "INSERT INTO memory (user_id, key, value, type, pinned, agent_id, "
                                   "updated_at) VALUES (?1, ?2, ?3, 'episodes', "
                                   "0, ?4, COALESCE(?5, datetime('now'))) ON CONFLICT(user_id, agent_id, "
                                   "key) DO UPDATE SET value=excluded.value, "
                                   "updated_at=excluded.updated_at");
  if (!upsert) return false;
  upsert->bind(1, account).bind(2, key).bind(3, value).bind(4, agent);
  if (updated_at)
    upsert->bind(5, *updated_at);
  else
    upsert->bind(5, nullptr);
  return upsert->run().has_value();
}

int project_digests(Database& db) {
  auto writer = db.lock_database_connection();
  exec_guarded(writer.get(),
               "DELETE FROM autonomy_project_episodes WHERE summary LIKE '%https://example.com%';");
  auto groups = Statement::prepare(
      writer.get(),
      "SELECT e.project_id, COUNT(*), MIN(e.created_at), MAX(e.created_at), COALESCE((SELECT p.user_id FROM "
      "autonomy_projects p WHERE p.id = e.project_id), MIN(e.user_id)) FROM autonomy_project_episodes e "
      "WHERE "
      "e.project_id IS NOT NULL AND e.project_id != '' GROUP BY e.project_id HAVING COUNT(*) >= 5 ORDER BY "
      "MAX(e.created_at) DESC LIMIT 60");
  if (!groups) return 0;
  struct Group {
    std::string project;
    int64_t count;
    std::string first, last;
    int64_t account;
  };
  std::vector<Group> list;
  each_row(*groups, [&](const Statement& row) {
    list.push_back({row.column_text(0), row.column_int64(1), row.column_text(2), row.column_text(3),
                    row.column_int64(4)});
  });
  int written = 0;
  for (const Group& g : list) {
    std::string latest;
    if (auto read =
            Statement::prepare(writer.get(),
                               "SELECT summary FROM autonomy_project_episodes WHERE project_id = ?1 ORDER BY "
                               "created_at DESC LIMIT 1")) {
      read->bind(1, std::string_view(g.project));
      auto row = read->step();
      if (row && *row) latest = read->column_text(0);
    }
    std::string label = g.project;
    if (auto read = Statement::prepare(
            writer.get(),
            "SELECT name || CASE WHEN mission != '' AND mission NOT LIKE substr(name, 1, 40) || '%' AND name "
            "NOT LIKE "
            "substr(mission, 1, 40) || '%' THEN ' \xE2\x80\x94 ' || substr(mission, 1, 120) ELSE '' END FROM "
            "autonomy_projects WHERE id = ?1")) {
      read->bind(1, std::string_view(g.project));
      auto row = read->step();
      if (row && *row) label = read->column_text(0);
    }
    const std::string value = "PROJECT " + label + ": " + std::to_string(g.count) + " episodes (" + g.first +
                              " \xE2\x86\x92 " + g.last +
                              "). Latest: " + text::utf8_prefix_chars(latest, 220);
    if (upsert_digest(writer, g.account, "project_digest_" + g.project, value, "autonomy", std::nullopt))
      ++written;
  }
  return written;
}

int chat_digests(Database& db, std::string_view own_device_id) {
  auto writer = db.lock_database_connection();
  // Derived from conversations every device holds: each derives its own, so these writes are not
  // journalled (the writer is held throughout, so no other write falls under the scope).
  SyncApplyingScope derived(db);
  auto chats = Statement::prepare(
      writer.get(),
      "SELECT c.id, coalesce(c.title,'Chat'), coalesce(c.updated_at, c.created_at), c.user_id FROM "
      "conversations c "
      "WHERE coalesce(c.conv_type,'chat') = 'chat' AND EXISTS (SELECT 1 FROM messages m WHERE "
      "m.conversation_id = "
      "c.id AND m.role = 'user') ORDER BY coalesce(c.updated_at, c.created_at) DESC LIMIT 40");
  if (!chats) return 0;
  struct Chat {
    int64_t id;
    std::string title, stamp;
    int64_t account;
  };
  std::vector<Chat> list;
  each_row(*chats, [&](const Statement& row) {
    list.push_back({row.column_int64(0), row.column_text(1), row.column_text(2), row.column_int64(3)});
  });
  std::map<int64_t, std::vector<std::string>> remembered;
  int written = 0;
  for (const Chat& c : list) {
    std::string opening;
    if (auto read = Statement::prepare(
            writer.get(),
            "SELECT content FROM messages WHERE conversation_id = ?1 AND role = 'user' ORDER "
            "BY id LIMIT 1")) {
      read->bind(1, c.id);
      auto row = read->step();
      if (row && *row)
        opening = text::utf8_prefix_chars(text::collapse_white_space(read->column_text(0)), 160);
    }
    if (opening.empty()) continue;
    int64_t user_messages = 0;
    if (auto read = Statement::prepare(
            writer.get(), "SELECT COUNT(*) FROM messages WHERE conversation_id = ?1 AND role = 'user'")) {
      read->bind(1, c.id);
      auto row = read->step();
      if (row && *row) user_messages = read->column_int64(0);
    }
    if (user_messages < 3) continue;
    // The same conversation has another local id on each device: its key names it as all know it.
    const std::string key =
        "convo_digest_" + conversation_sync_identity(writer.get(), c.account, own_device_id, c.id);
    int64_t same_opening = 0;
    if (auto read =
            Statement::prepare(writer.get(),
                               "SELECT COUNT(*) FROM memory WHERE user_id = ?3 AND key LIKE "
                               "'convo\\_digest\\_%' ESCAPE '\\' AND key != ?2 "
                               "AND substr(value, instr(value, '): ') + 3, 80) = substr(?1, 1, 80)")) {
      read->bind(1, std::string_view(opening)).bind(2, std::string_view(key)).bind(3, c.account);
      auto row = read->step();
      if (row && *row) same_opening = read->column_int64(0);
    }
    if (same_opening > 0) continue;
    const std::string value = "CHAT \"" + c.title + "\" (" + c.stamp + "): " + opening;
    if (upsert_digest(writer, c.account, key, value, "sivo", std::string_view(c.stamp))) {
      remembered[c.account].push_back(key);
      ++written;
    }
  }
  for (const auto& [account, keys] : remembered) {
    auto drop = Statement::prepare(
        writer.get(),
        "DELETE FROM memory WHERE user_id = ?1 AND key LIKE 'convo\\_digest\\_%' ESCAPE '\\' "
        "AND key NOT IN (SELECT value FROM json_each(?2))");
    if (!drop) continue;
    drop->bind(1, account).bind(2, nlohmann::json(keys).dump());
    (void)drop->run();
  }
  return written;
}

std::vector<int64_t> memory_accounts(Database& db) {
  std::vector<int64_t> accounts;
  auto writer = db.lock_database_connection();
  if (auto read = Statement::prepare(writer.get(), "SELECT DISTINCT user_id FROM memory ORDER BY user_id")) {
    each_row(*read, [&](const Statement& row) { accounts.push_back(row.column_int64(0)); });
  }
  return accounts;
}

int shared_term_edges(Database& db, int64_t account) {
  auto writer = db.lock_database_connection();
  ensure_memory_edges_table(writer);
  auto read =
      Statement::prepare(writer.get(),
                         "SELECT id, key || ' ' || value FROM memory WHERE user_id = ?1 ORDER BY updated_at "
                         "DESC, id DESC LIMIT ?2");
  if (!read) return 0;
  read->bind(1, account).bind(2, kSharedTermRowsPerAccount);
  std::vector<int64_t> ids;
  std::vector<std::vector<std::string>> term_sets;
  each_row(*read, [&](const Statement& row) {
    ids.push_back(row.column_int64(0));
    std::vector<std::string> terms;
    for (std::string& t : tokenize_memory_terms(row.column_text(1)))
      if (text::char_count(t) >= 5) terms.push_back(std::move(t));
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    term_sets.push_back(std::move(terms));
  });
  const size_t rows = ids.size();
  if (rows >= 24) {
    std::map<std::string, size_t> counts;
    for (const auto& set : term_sets)
      for (const auto& t : set) ++counts[t];
    for (auto& set : term_sets)
      std::erase_if(set, [&](const std::string& t) {
        const size_t c = counts[t];
        return c >= 6 && 8 * c > rows;
      });
  }
  for (auto& set : term_sets)
    if (set.size() > 24) set.resize(24);
  int written = 0;
  for (size_t i = 0; i < rows; ++i) {
    struct Candidate {
      int64_t target;
      size_t shared;
      std::string evidence;
    };
    std::vector<Candidate> candidates;
    for (size_t j = i + 1; j < rows; ++j) {
      std::vector<std::string> shared;
      std::set_intersection(term_sets[i].begin(), term_sets[i].end(), term_sets[j].begin(),
                            term_sets[j].end(), std::back_inserter(shared));
      if (shared.size() < 2) continue;
      std::string evidence;
      for (size_t k = 0; k < shared.size() && k < 3; ++k) evidence += (k ? ", " : "") + shared[k];
      candidates.push_back({ids[j], shared.size(), std::move(evidence)});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.shared > b.shared; });
    for (size_t k = 0; k < candidates.size() && k < 3; ++k) {
      auto insert =
          Statement::prepare(writer.get(),
                             "INSERT OR REPLACE INTO memory_edges (id, user_id, source_id, target_id, "
                             "edge_type, weight, evidence, "
                             "updated_at) VALUES (?1, ?2, ?3, ?4, 'shared_term', ?5, ?6, datetime('now'))");
      if (!insert) continue;
      insert->bind(1, "st_" + std::to_string(ids[i]) + "_" + std::to_string(candidates[k].target))
          .bind(2, account);
      insert->bind(3, ids[i]).bind(4, candidates[k].target);
      insert->bind(5, std::min(static_cast<double>(candidates[k].shared) / 10.0, 1.0));
      insert->bind(6, std::string_view(candidates[k].evidence));
      if (insert->run()) ++written;
    }
  }
  return written;
}

int typed_edges(Database& db, int64_t account, const Clock& clock) {
  RequestContext ctx;
  ctx.account_id = account;
  auto graph =
      load_memory_graph(MemoryAccess{.db = db, .ctx = &ctx, .clock = &clock}, account, std::nullopt, 240);
  if (!graph) return 0;
  auto edges = graph->find("edges");
  if (edges == graph->end() || !edges->is_array() || edges->empty()) return 0;
  auto writer = db.lock_database_connection();
  ensure_memory_edges_table(writer);
  if (auto clear = Statement::prepare(
          writer.get(), "DELETE FROM memory_edges WHERE user_id = ?1 AND substr(id, 1, 5) = 'edge_'")) {
    clear->bind(1, account);
    (void)clear->run();
  }
  int written = 0;
  for (const auto& e : *edges) {
    auto source = e.find("source_id");
    auto target = e.find("target_id");
    auto type = e.find("edge_type");
    if (source == e.end() || target == e.end() || type == e.end() || !source->is_number_integer() ||
        !target->is_number_integer() || !type->is_string())
      continue;
    const double weight = e.contains("weight") && e["weight"].is_number() ? e["weight"].get<double>() : 0.0;
    const std::string evidence =
        e.contains("evidence") && e["evidence"].is_string() ? e["evidence"].get<std::string>() : "";
    const std::string edge_type = type->get<std::string>();
    const std::string id =
        "edge_" + hash::fnv1a64_hex(std::to_string(account) + ":" + std::to_string(source->get<int64_t>()) +
                                    ":" + std::to_string(target->get<int64_t>()) + ":" + edge_type);
    auto insert = Statement::prepare(writer.get(),
                                     "INSERT INTO memory_edges (id, user_id, source_id, target_id, "
                                     "edge_type, weight, evidence, updated_at) VALUES "
                                     "(?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now')) ON CONFLICT(user_id, "
                                     "source_id, target_id, edge_type) DO UPDATE "
                                     "SET weight = ?6, evidence = ?7, updated_at = datetime('now')");
    if (!insert) continue;
    insert->bind(1, std::string_view(id))
        .bind(2, account)
        .bind(3, source->get<int64_t>())
        .bind(4, target->get<int64_t>());
    insert->bind(5, std::string_view(edge_type)).bind(6, weight).bind(7, std::string_view(evidence));
    if (insert->run()) ++written;
  }
  return written;
}

}  // namespace

void drop_device_numbered_chat_digests(ConnectionGuard& writer) {
  // "convo_digest_" and digits only; the identity keys hold the device id and an underscore.
  exec_guarded(writer.get(),
               "DELETE FROM memory WHERE key GLOB 'convo_digest_[0-9]*' AND substr(key, 14) NOT GLOB "
               "'*[^0-9]*';");
}

MemoryConsolidationCounts consolidate_memory(Database& db, const Clock& clock,
                                             std::string_view own_device_id) {
  MemoryConsolidationCounts counts;
  counts.project_digests = project_digests(db);
  counts.chat_digests = chat_digests(db, own_device_id);
  const auto accounts = memory_accounts(db);
  for (int64_t account : accounts) counts.shared_term_edges += shared_term_edges(db, account);
  for (int64_t account : accounts) counts.typed_edges += typed_edges(db, account, clock);
  // The first turn's recall then finds each account's word counts in memory already.
  {
    auto writer = db.lock_database_connection();
    warm_memory_term_index(writer);
  }
  if (counts.project_digests || counts.chat_digests || counts.shared_term_edges || counts.typed_edges)
    log::out("[Sivo] memory consolidation: " + std::to_string(counts.project_digests) + " project digests, " +
             std::to_string(counts.chat_digests) + " chat digests, " +
             std::to_string(counts.shared_term_edges) + " shared-term edges, " +
             std::to_string(counts.typed_edges) + " typed edges");
  return counts;
}

}  // namespace sivo::db
