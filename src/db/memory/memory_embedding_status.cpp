#include "db/memory/memory_embedding_status.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/memory/memory_embeddings.h"
#include "db/memory/memory_sections.h"
#include "db/row_reading.h"
#include "db/schema.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

constexpr std::string_view kProbeText = "sivo memory embedding probe";

int64_t count_or_zero(ConnectionGuard& writer, std::string_view sql,
                      std::optional<std::string_view> text = {}) {
  auto read = Statement::prepare(writer.get(), sql);
  if (!read) return 0;
  if (text) read->bind(1, *text);
  auto row = read->step();
  return row && *row ? read->column_int64(0) : 0;
}

// Whether the owner's `memory_embeddings_enabled` setting is stored at all (whatever it says).
bool embeddings_setting_stored(const MemoryAccess& m) {
  auto writer = m.db.lock_database_connection();
  return count_or_zero(writer, "SELECT COUNT(*) FROM settings WHERE user_id = 1 AND key = ?1",
                       std::string_view("memory_embeddings_enabled")) > 0;
}

// The backend that computes the vectors: the embedding program by its own name (its device and
// model are reported beside it), the term-hash lane, or none.
std::string backend_name(MemoryEmbeddingMode mode, const std::optional<EmbeddingProgram>& program) {
  switch (mode) {
    case MemoryEmbeddingMode::NpuCommand: {
      const std::string command =
          program ? std::filesystem::path(program->command).filename().string() : std::string();
      return command.empty() ? "embedding-program" : command;
    }
    case MemoryEmbeddingMode::CpuHash:
      return "cpu-hash";
    case MemoryEmbeddingMode::Off:
      break;
  }
  return "none";
}

}  // namespace

nlohmann::json memory_embedding_status(const MemoryAccess& m) {
  const bool enabled = memory_embeddings_on(m);
  const std::string preference = memory_embedding_backend(*m.env);
  const MemoryEmbeddingMode mode = memory_embedding_mode(m);
  const auto probe = embed_memory_text(mode, kProbeText, *m.env, &m.db.warm_embedder());
  int64_t embedded = 0, memories = 0, pending = 0;
  {
    auto writer = m.db.lock_database_connection();
    ensure_memory_embeddings_table(writer);
    embedded = count_or_zero(writer, "SELECT COUNT(*) FROM memory_embeddings");
    memories = count_or_zero(writer, "SELECT COUNT(*) FROM memory WHERE trust > 30");
    if (probe)
      pending =
          count_or_zero(writer,
                        "SELECT COUNT(*) FROM memory m LEFT JOIN memory_embeddings e ON e.memory_id = m.id "
                        "AND e.model_id = ?1 WHERE m.trust > 30 AND e.memory_id IS NULL",
                        probe->model_id);
  }
  std::string reason;
  if (!enabled && m.env->get("SIVORA_MEMORY_EMBEDDINGS"))
    reason = "off: SIVORA_MEMORY_EMBEDDINGS switches semantic memory off, whatever the `memory_embeddings_enabled` "
             "setting says";
  else if (!enabled && !embedding_program(*m.env) && !embeddings_setting_stored(m))
    reason = "off: no embedding model is installed (scripts/setup installs sivo-embed and all-MiniLM-L6-v2 in the "
             "engine cache, or set SIVORA_MEMORY_EMBEDDING_CMD/MODEL/VOCAB), so memories are recalled by word and "
             "by their graph edges; set the `memory_embeddings_enabled` setting to 1 to switch semantic memory on "
             "anyway";
  else if (!enabled)
    reason = "off: set the `memory_embeddings_enabled` setting to 1 to switch semantic memory on";
  else if (mode == MemoryEmbeddingMode::Off)
    reason = "on, but nothing can compute a vector: no embedding model is installed (backend preference `" +
             preference +
             "`; scripts/setup installs sivo-embed and all-MiniLM-L6-v2 in the engine cache, or set "
             "SIVORA_MEMORY_EMBEDDING_CMD/MODEL/VOCAB). Memories are recalled by word and by their graph "
             "edges instead.";
  else if (mode == MemoryEmbeddingMode::CpuHash)
    reason =
        "on, but the backend is the term-hash lane, which matches on shared words and hash collisions rather "
        "than "
        "meaning; it is for tests, not for recall";
  else if (!probe)
    reason = "on, but the embedding program gave no vector for a probe text: check that it and its model run";
  // The program's own model and device, for the person; model_id is the key its vectors are kept
  // under.
  const std::optional<EmbeddingProgram> program =
      mode == MemoryEmbeddingMode::NpuCommand ? embedding_program(*m.env) : std::nullopt;
  if (enabled && probe && program)
    reason = "on: embedding with " + describe_embedding_program(*program);
  return {{"enabled", enabled},
          {"backend", backend_name(mode, program)},
          {"backend_preference", preference},
          {"model", program ? nlohmann::json(std::filesystem::path(program->model).filename().string())
                            : nlohmann::json(nullptr)},
          {"device", program ? nlohmann::json(embedding_program_device(*program)) : nlohmann::json(nullptr)},
          {"model_id", probe ? nlohmann::json(probe->model_id) : nlohmann::json(nullptr)},
          {"reason", reason},
          {"embedded", embedded},
          {"memories", memories},
          {"pending_backfill", pending}};
}

nlohmann::json backfill_memory_embeddings(const MemoryAccess& m, uint32_t batch) {
  const auto probe = embed_memory_text(memory_embedding_mode(m), kProbeText, *m.env, &m.db.warm_embedder());
  if (!probe) {
    nlohmann::json status = memory_embedding_status(m);
    status["ran"] = false;
    status["embedded_now"] = 0;
    return status;
  }
  struct Row {
    int64_t id, account;
    std::string agent, key, value;
  };
  std::vector<Row> rows;
  {
    auto writer = m.db.lock_database_connection();
    ensure_memory_embeddings_table(writer);
    auto read = Statement::prepare(
        writer.get(),
        "SELECT m.id, m.user_id, m.agent_id, m.key, m.value FROM memory m LEFT JOIN memory_embeddings e ON "
        "e.memory_id = m.id AND e.model_id = ?1 WHERE m.trust > 30 AND e.memory_id IS NULL ORDER BY m.pinned "
        "DESC, m.updated_at DESC LIMIT ?2");
    if (!read) return {{"ran", false}, {"reason", "the memory_embeddings table could not be prepared"}};
    read->bind(1, std::string_view(probe->model_id)).bind(2, static_cast<int64_t>(batch));
    each_row(*read, [&](const Statement& row) {
      rows.push_back({row.column_int64(0), row.column_int64(1), row.column_text(2), row.column_text(3),
                      row.column_text(4)});
    });
  }
  // Each embedding may run an outside program: the writer is free meanwhile.
  for (const Row& r : rows) insert_memory_embedding(m, r.account, r.agent, r.id, r.key, r.value);
  nlohmann::json status = memory_embedding_status(m);
  status["ran"] = true;
  status["embedded_now"] = rows.size();
  return status;
}

nlohmann::json memory_statistics(const MemoryAccess& m) {
  nlohmann::json embeddings = memory_embedding_status(m);
  struct Group {
    int64_t total = 0, pinned = 0;
  } facts, lessons, solutions;
  auto listed =
      load_memory_wheel_branch(m, m.current_account(), std::nullopt, std::nullopt, std::nullopt, 1000);
  const std::vector<nlohmann::json> entries = listed ? std::move(*listed) : std::vector<nlohmann::json>{};
  for (const auto& e : entries) {
    const std::string area =
        e.contains("area") && e["area"].is_string() ? e["area"].get<std::string>() : "facts";
    Group& g = area == "lessons" ? lessons : area == "solutions" ? solutions : facts;
    ++g.total;
    if (e.value("pinned", false)) ++g.pinned;
  }
  nlohmann::json deep = nlohmann::json::object();
  {
    auto writer = m.db.lock_database_connection();
    const std::pair<const char*, const char*> tables[] = {
        {"memory_records", "SELECT COUNT(*) FROM memory"},
        {"memory_edges", "SELECT COUNT(*) FROM memory_edges"},
        {"task_ledger", "SELECT COUNT(*) FROM task_ledger"},
        {"autonomy_episodes", "SELECT COUNT(*) FROM autonomy_project_episodes"},
        {"incident_ledger", "SELECT COUNT(*) FROM incident_ledger"},
        {"conversations", "SELECT COUNT(*) FROM conversations"},
        {"messages", "SELECT COUNT(*) FROM messages"}};
    for (const auto& [name, sql] : tables) deep[name] = count_or_zero(writer, sql);
  }
  auto group = [](const Group& g) { return nlohmann::json{{"total", g.total}, {"pinned", g.pinned}}; };
  return {{"facts", group(facts)},
          {"lessons", group(lessons)},
          {"solutions", group(solutions)},
          {"count", entries.size()},
          {"pinned", facts.pinned + lessons.pinned + solutions.pinned},
          {"deep_stores", std::move(deep)},
          {"initialized", false},
          {"faiss", "inactive"},
          {"embeddings", std::move(embeddings)}};
}

}  // namespace sivo::db
