#include "memory/librarian.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/log.h"
#include "core/text.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_schema.h"
#include "db/memory/memory_sections.h"
#include "db/statement.h"
#include "server/serve_steps.h"

namespace sivo::memory {

using nlohmann::json;

namespace {

// Old sections of the account that never received an entry and hold no subsection; the
// top-level "user" section always stays.
int64_t remove_never_used_sections(const db::MemoryAccess& m) {
  auto writer = m.db.lock_database_connection();
  db::ensure_memory_sections_schema(writer);
  auto del = db::Statement::prepare(
      writer.get(),
      "DELETE FROM memory_sections WHERE user_id = ?3 AND id NOT IN (SELECT section_id FROM memory WHERE "
      "section_id IS NOT NULL) AND id NOT IN (SELECT parent_id FROM memory_sections WHERE parent_id IS NOT "
      "NULL) AND NOT (name = ?1 AND parent_id IS NULL) AND created_at <= datetime('now', ?2)");
  if (!del) return 0;
  const std::string age = fmt::format("-{} days", kEmptySectionDays);
  del->bind(1, std::string_view("user")).bind(2, std::string_view(age)).bind(3, m.current_account());
  if (!del->run()) return 0;
  return del->changes();
}

std::string string_or_empty(const json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::vector<UnfiledMemory>> load_unfiled_memories(const db::MemoryAccess& m, int64_t limit) {
  auto writer = m.db.lock_database_connection();
  db::ensure_memory_sections_schema(writer);
  auto read = db::Statement::prepare(writer.get(),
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

void record_librarian_pair(db::Database& db, std::string_view memory_text, std::string_view scope,
                           std::string_view section) {
  auto writer = db.lock_database_connection();
  db::ensure_librarian_pairs_table(writer);
  if (auto insert = db::Statement::prepare(
          writer.get(), "INSERT INTO librarian_pairs (memory_text, scope, section) VALUES (?1, ?2, ?3)")) {
    insert->bind(1, memory_text).bind(2, scope).bind(3, section);
    (void)insert->run();
  }
}

const std::vector<std::string>& default_section_names(std::string_view scope) {
  static const std::vector<std::string> general{"preferences", "people",   "home",   "health",
                                                "work",        "projects", "hobbies"};
  static const std::vector<std::string> agent{"lessons", "solutions", "tools", "safety", "style", "projects"};
  return scope == "general" ? general : agent;
}

std::string build_librarian_prompt(const db::MemoryAccess& m, const std::vector<UnfiledMemory>& batch) {
  std::set<std::string> scopes{"general"};
  for (const auto& e : batch) scopes.insert(db::normalize_memory_scope(e.agent_id));
  std::string scopes_block;
  for (const std::string& scope : scopes) {
    auto wheel = db::load_memory_wheel(m, scope);
    if (!wheel) continue;
    std::vector<std::string> names;
    if (wheel->contains("sections") && (*wheel)["sections"].is_array())
      for (const json& section : (*wheel)["sections"]) {
        const std::string name = string_or_empty(section, "name");
        names.push_back(name);
        if (section.contains("subsections") && section["subsections"].is_array())
          for (const json& sub : section["subsections"])
            names.push_back(name + "/" + string_or_empty(sub, "name"));
      }
    if (!names.empty())
      scopes_block += fmt::format("- {}: [{}]\n", scope, fmt::join(names, ", "));
    else
      scopes_block += fmt::format("- {}: nothing filed yet, start one of: {}\n", scope,
                                  fmt::join(default_section_names(scope), ", "));
  }
  std::string memories_block;
  for (const auto& e : batch)
    memories_block += fmt::format("{} (from {}): {} \xE2\x80\x94 {}\n", e.id, e.agent_id, e.key, e.excerpt);
  return "You are the memory librarian. Assign each memory a CATEGORY (its wheel section).\n"
         "Scopes and their existing sections:\n" +
         scopes_block +
         "Rules:\n"
         "- scope: \"general\" for facts about the user/their life/preferences that any agent should know; "
         "otherwise the memory's own agent scope.\n"
         "- section: a short CATEGORY name like jorv, pets, job, coding, lessons, projects, health "
         "\xE2\x80\x94 "
         "NEVER the memory's key, NEVER a sentence, NEVER the scope name. Reuse an existing section when one "
         "fits. Prefer a PATH \"parent/child\" when a big section has a natural split (e.g. \"projects/web "
         "apps\", \"coding/rust\") \xE2\x80\x94 existing children are shown in (parentheses).\n"
         "Reply with ONLY a JSON array like [{\"id\": 12, \"scope\": \"general\", \"section\": \"pets\"}, "
         "{\"id\": 13, \"scope\": \"operator\", \"section\": \"projects/web apps\"}].\n"
         "Memories:\n" +
         memories_block + "JSON:";
}

uint32_t run_memory_librarian(const LibrarianServices& s) {
  if (!server::librarian_enabled(*s.env)) return 0;
  const db::MemoryAccess m = s.access();
  if (const int64_t removed = remove_never_used_sections(m); removed > 0)
    log::out(fmt::format("[Sivo-Librarian] removed {} sections nothing was ever filed into", removed));
  auto loaded = load_unfiled_memories(m, kLibrarianBatch);
  if (!loaded || loaded->empty()) return 0;
  std::vector<UnfiledMemory> batch = std::move(*loaded);
  uint32_t filed = 0;

  // The person's own durable entries go under "user" without asking a model.
  const bool any_durable = std::any_of(
      batch.begin(), batch.end(), [](const UnfiledMemory& e) { return db::is_durable_memory_key(e.key); });
  if (any_durable) {
    if (auto user = db::ensure_user_memory_section(m)) {
      std::vector<UnfiledMemory> rest;
      for (auto& e : batch) {
        if (db::is_durable_memory_key(e.key) && db::set_memory_section(m, e.id, *user)) {
          record_librarian_pair(s.db, e.excerpt, "general", "user");
          ++filed;
        } else {
          rest.push_back(std::move(e));
        }
      }
      batch = std::move(rest);
    }
  }
  auto report = [&] {
    if (filed > 0) log::out(fmt::format("[Sivo-Librarian] filed {} memories into the wheel", filed));
    return filed;
  };
  if (batch.empty()) return report();

  const std::optional<std::string> answer =
      ask_main_lane(s, build_librarian_prompt(m, batch), kLibrarianReplyTokens, s.filing_limit);
  if (!answer) return 0;
  const std::string& output = *answer;
  const std::vector<json> objects = scan_json_objects(output);
  if (objects.empty()) {
    // The model's words are not logged: only how long the unusable answer was.
    log::out(fmt::format("[Sivo-Librarian] no parseable entries in model output ({} characters)",
                         text::char_count(output)));
    return 0;
  }
  for (const json& object : objects) {
    auto id_it = object.find("id");
    if (id_it == object.end() || !id_it->is_number_integer()) continue;
    const int64_t id = id_it->get<int64_t>();
    auto entry =
        std::find_if(batch.begin(), batch.end(), [id](const UnfiledMemory& e) { return e.id == id; });
    if (entry == batch.end()) continue;
    const std::string own = db::normalize_memory_scope(entry->agent_id);
    const std::string proposed = string_or_empty(object, "scope");
    const std::string scope = proposed == own || proposed == "general" ? proposed : own;
    const std::vector<std::string> path = db::parse_memory_section_path(string_or_empty(object, "section"));
    if (path.empty() || path[0] == scope || path[0] == text::to_lower(entry->key)) continue;
    auto parent = db::ensure_memory_section(m, scope, path[0], std::nullopt);
    if (!parent) continue;
    int64_t target = *parent;
    if (path.size() > 1 && path[1] != path[0])
      if (auto child = db::ensure_memory_section(m, scope, path[1], *parent)) target = *child;
    if (!db::set_memory_section(m, id, target)) continue;
    record_librarian_pair(s.db, entry->excerpt, scope, path.size() > 1 ? path[0] + "/" + path[1] : path[0]);
    ++filed;
  }
  // A usable answer that names none of the batch in a section it may take is said too: the pass
  // ran and left the memories for the next one.
  if (filed == 0)
    log::out(fmt::format("[Sivo-Librarian] the model's {} entries filed none of {} memories", objects.size(),
                         batch.size()));
  return report();
}

}  // namespace sivo::memory
