#include "memory/librarian.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/log.h"
#include "core/text.h"
#include "db/memory/memory_filing.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_sections.h"
#include "server/serve_steps.h"

namespace sivo::memory {

using nlohmann::json;

namespace {

std::string string_or_empty(const json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const std::vector<std::string>& default_section_names(std::string_view scope) {
  static const std::vector<std::string> general{"preferences", "people",   "home",   "health",
                                                "work",        "projects", "hobbies"};
  static const std::vector<std::string> agent{"lessons", "solutions", "tools", "safety", "style", "projects"};
  return scope == "general" ? general : agent;
}

std::string build_librarian_prompt(const db::MemoryAccess& m, const std::vector<db::UnfiledMemory>& batch) {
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
  // The top-level "user" section, where the person's durable entries go, always stays.
  if (const int64_t removed = db::remove_never_used_sections(m, "user", kEmptySectionDays); removed > 0)
    log::out(fmt::format("[Sivo-Librarian] removed {} sections nothing was ever filed into", removed));
  auto loaded = db::load_unfiled_memories(m, kLibrarianBatch);
  if (!loaded || loaded->empty()) return 0;
  std::vector<db::UnfiledMemory> batch = std::move(*loaded);
  uint32_t filed = 0;

  // The person's own durable entries go under "user" without asking a model.
  const bool any_durable = std::any_of(batch.begin(), batch.end(), [](const db::UnfiledMemory& e) {
    return db::is_durable_memory_key(e.key);
  });
  if (any_durable) {
    if (auto user = db::ensure_user_memory_section(m)) {
      std::vector<db::UnfiledMemory> rest;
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
        std::find_if(batch.begin(), batch.end(), [id](const db::UnfiledMemory& e) { return e.id == id; });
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
