#include "db/memory/memory_graph.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include "core/json_key_order.h"
#include "core/log.h"
#include "core/text.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_scoring.h"
#include "db/schema.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

struct Node {
  int64_t id = 0;
  std::string key, value, type, updated_at, agent_id;
  bool pinned = false;
  std::vector<std::string> terms;
};

struct Edge {
  std::string kind, evidence;
  int64_t source = 0, target = 0;
  double weight = 0.0;
};

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

double base_for(const std::string& type, double facts, double lessons, double solutions, double episodes,
                double other) {
  if (type == "facts") return facts;
  if (type == "lessons") return lessons;
  if (type == "solutions") return solutions;
  if (type == "episodes") return episodes;
  return other;
}

}  // namespace

std::vector<std::string> memory_graph_node_terms(std::string_view key, std::string_view value,
                                                 std::string_view type) {
  std::vector<std::string> terms = tokenize_memory_terms(key);
  for (std::string& t : tokenize_memory_terms(value))
    if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(std::move(t));
  if (std::find(terms.begin(), terms.end(), type) == terms.end()) terms.emplace_back(type);
  return terms;
}

Result<nlohmann::json> load_memory_graph(const MemoryAccess& m, int64_t user_id,
                                         const std::optional<std::string>& query_in, uint32_t limit_in) {
  const int64_t account = m.resolve(user_id);
  const size_t limit = std::clamp<uint32_t>(limit_in, 24, 240);
  const std::string query = query_in ? std::string(text::trim(*query_in)) : std::string();
  std::vector<Node> nodes;
  std::vector<std::string> query_terms;
  {
    // A busy writer is tried again every 15 ms until 250 ms have passed on the clock since the
    // first try; a long writer does not hold the graph up for longer.
    // The access holds its clock by a read-only pointer; every clock it points at is a live object
    // whose sleep is safe to call.
    Clock& clock = const_cast<Clock&>(*m.clock);
    const auto first_try = clock.steady_now();
    std::optional<ConnectionGuard> writer = m.db.try_lock_database_connection();
    while (!writer) {
      clock.sleep_for(std::chrono::milliseconds(15));
      if (clock.steady_now() - first_try >= std::chrono::milliseconds(250))
        return fail(std::string(kMemoryGraphBusy));
      if (auto next = m.db.try_lock_database_connection()) writer.emplace(std::move(*next));
    }
    if (!query.empty())
      query_terms = drop_common_memory_terms(*writer, account, tokenize_memory_terms(query));
    ensure_memory_edges_table(*writer);
    auto read = Statement::prepare(
        writer->get(),
        "SELECT id, key, value, type, pinned, updated_at, agent_id FROM memory WHERE user_id "
        "= ?1 AND trust > 30 ORDER BY pinned DESC, updated_at DESC LIMIT 500");
    if (!read) return fail(read.error().message);
    read->bind(1, account);
    while (true) {
      auto row = read->step();
      if (!row) return fail(row.error().message);
      if (!*row) break;
      Node n;
      n.id = read->column_int64(0);
      n.key = read->column_text(1);
      n.value = read->column_text(2);
      n.type = normalize_memory_type(read->column_text(3));
      n.pinned = read->column_int64(4) != 0;
      n.updated_at = read->column_text(5);
      n.agent_id = read->column_is_null(6) ? std::string("global") : read->column_text(6);
      n.terms = memory_graph_node_terms(n.key, n.value, n.type);
      nodes.push_back(std::move(n));
    }
  }
  if (!query.empty()) {
    std::vector<std::pair<double, size_t>> scored;
    for (size_t i = 0; i < nodes.size(); ++i)
      scored.emplace_back(
          lexical_memory_score(query, query_terms, nodes[i].key, nodes[i].value, nodes[i].pinned), i);
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Node> ordered;
    for (const auto& [s, i] : scored) ordered.push_back(std::move(nodes[i]));
    nodes = std::move(ordered);
  }
  if (nodes.size() > limit) nodes.resize(limit);

  std::vector<Edge> edges;
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (size_t j = i + 1; j < nodes.size(); ++j) {
      std::vector<std::string> shared;
      for (const std::string& t : nodes[i].terms) {
        if (shared.size() == 8) break;
        if (std::find(nodes[j].terms.begin(), nodes[j].terms.end(), t) != nodes[j].terms.end())
          shared.push_back(t);
      }
      const size_t o = shared.size();
      if (o == 0) continue;
      Edge e;
      const std::string joined = join(shared, ", ");
      if (o >= 2) {
        e.kind = "shared_terms";
        e.evidence = "shared: " + joined;
        e.weight = 0.30 + 0.08 * static_cast<double>(std::min<size_t>(o, 6));
      }
      if (nodes[i].pinned || nodes[j].pinned) {
        e.kind = "pinned_context";
        e.evidence = "pinned + shared: " + joined;
        e.weight = std::max(e.weight, 0.62);
      }
      if (nodes[i].type == "episodes" || nodes[j].type == "episodes") {
        e.kind = "project_episode";
        e.evidence = "project/episode terms: " + joined;
        e.weight = std::max(e.weight, 0.66);
      }
      if (e.kind.empty()) continue;
      e.source = std::min(nodes[i].id, nodes[j].id);
      e.target = std::max(nodes[i].id, nodes[j].id);
      e.weight = std::min(e.weight, 1.0);
      edges.push_back(std::move(e));
    }
  }
  std::stable_sort(edges.begin(), edges.end(),
                   [](const Edge& a, const Edge& b) { return a.weight > b.weight; });
  if (edges.size() > 900) edges.resize(900);

  std::map<int64_t, int64_t> connections;
  for (const Edge& e : edges) {
    ++connections[e.source];
    ++connections[e.target];
  }
  const size_t n = nodes.size();
  nlohmann::json node_list = nlohmann::json::array();
  nlohmann::json areas = nlohmann::json::object();
  for (size_t p = 0; p < n; ++p) {
    const Node& node = nodes[p];
    const int64_t c = connections[node.id];
    const double freshness = n == 1 ? 1.0 : 1.0 - static_cast<double>(p) / static_cast<double>(n - 1);
    const double value_chars = static_cast<double>(text::char_count(node.value));
    const double confidence =
        std::min(0.98, base_for(node.type, 0.72, 0.66, 0.62, 0.58, 0.55) + (value_chars > 80 ? 0.05 : 0.0) +
                           (node.pinned ? 0.18 : 0.0));
    const double importance =
        std::min(1.0, base_for(node.type, 0.72, 0.64, 0.52, 0.58, 0.45) + (node.pinned ? 0.22 : 0.0) +
                          0.08 * std::min(value_chars, 600.0) / 600.0 +
                          0.18 * static_cast<double>(std::min<int64_t>(c, 16)) / 16.0 + 0.1 * freshness);
    const std::string role = node.pinned ? "anchor" : (c > 3 ? "hub" : "leaf");
    node_list.push_back({{"id", node.id},
                         {"key", node.key},
                         {"value", node.value},
                         {"text", node.value},
                         {"type", node.type},
                         {"area", node.type},
                         {"agent_id", node.agent_id},
                         {"pinned", node.pinned},
                         {"updated_at", node.updated_at},
                         {"terms", node.terms},
                         {"connection_count", c},
                         {"importance", importance},
                         {"freshness", freshness},
                         {"confidence", confidence},
                         {"graph_role", role},
                         {"effective_score", importance * 100.0 + (node.pinned ? 1000.0 : 0.0)}});
    areas[node.type] = areas.value(node.type, 0) + 1;
  }
  nlohmann::json edge_list = nlohmann::json::array();
  for (const Edge& e : edges)
    edge_list.push_back({{"source_id", e.source},
                         {"target_id", e.target},
                         {"type", e.kind},
                         {"edge_type", e.kind},
                         {"weight", e.weight},
                         {"evidence", e.evidence}});
  nlohmann::json stats = {
      {"nodes", node_list.size()},
      {"edges", edge_list.size()},
      {"areas", areas},
      {"persistent_edge_table", true},
      {"edge_policy",
       "typed inferred links: shared terms, preference/taste, avoid patterns, project episodes, "
       "pinned anchors"}};
  return nlohmann::json{{"version", 1},       {"kind", "sivo_personal_memory_graph"},
                        {"user_id", account}, {"query", query},
                        {"nodes", node_list}, {"edges", edge_list},
                        {"stats", stats}};
}

std::string memory_graph_text(const nlohmann::json& graph) {
  static constexpr std::array<std::string_view, 16> kNodeKeys = {
      "id",         "key",     "value",      "text",         "type",       "area",
      "agent_id",   "pinned",  "updated_at", "terms",        "connection_count",
      "importance", "freshness", "confidence", "graph_role", "effective_score"};
  nlohmann::ordered_json out = ordered_json_copy(graph);
  if (out.is_object() && out.contains("nodes") && out["nodes"].is_array()) {
    for (auto& node : out["nodes"]) {
      if (!node.is_object()) continue;
      nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
      for (std::string_view key : kNodeKeys)
        if (auto it = node.find(key); it != node.end()) ordered[std::string(key)] = *it;
      for (auto& [key, value] : node.items())
        if (!ordered.contains(key)) ordered[key] = value;
      node = std::move(ordered);
    }
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace sivo::db
