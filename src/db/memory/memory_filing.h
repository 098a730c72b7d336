// The memory librarian's reads and writes: entries without a section, the filing pairs it learns
// from, the most crowded section, sections that never held anything, filed entries beside their
// section, and moving an entry off its section. Every query is limited to the current account of
// the access, except where an entry is named by its id alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/database.h"
#include "db/memory/memory_access.h"

namespace sivo::db {

struct UnfiledMemory {
  int64_t id = 0;
  std::string agent_id;
  std::string key;
  std::string excerpt;  // the first 240 characters of the value
};

// The current account's entries without a section, newest first.
Result<std::vector<UnfiledMemory>> load_unfiled_memories(const MemoryAccess& m, int64_t limit);

// One filing pair; errors are ignored.
void record_librarian_pair(Database& db, std::string_view memory_text, std::string_view scope,
                           std::string_view section);

// Removes the current account's sections created `older_than_days` days ago or earlier that never
// received an entry and hold no subsection; a top-level section named `kept_root` always stays.
// The number removed (0 when the statement fails).
int64_t remove_never_used_sections(const MemoryAccess& m, std::string_view kept_root, int older_than_days);

struct SectionEntryPreview {
  int64_t id = 0;
  std::string key;
  std::string prefix;  // the first 180 characters of the value
};

struct CrowdedSection {
  int64_t id = 0;
  std::string scope;
  std::string name;
  std::vector<SectionEntryPreview> newest;  // its ten most recently updated entries
};

// The current account's section holding the most entries, when that is more than `more_than`
// (ties go to the older section).
std::optional<CrowdedSection> find_crowded_section(const MemoryAccess& m, int64_t more_than);

// Writes new wording over one entry and keeps the words it came from beside it.
Status rewrite_memory_wording(Database& db, int64_t memory_id, std::string_view value,
                              std::string_view verbatim);

struct FiledMemory {
  int64_t id = 0;
  std::string agent, key, text;  // text: the first 240 characters of the value
  bool pinned = false;
  int64_t section_id = 0;
  std::string scope, name;
  std::optional<int64_t> parent_id;
  std::optional<std::string> parent_name;
};

// The current account's filed entries with an id above `after_id`, in id order, at most `limit`.
std::vector<FiledMemory> list_filed_memories(const MemoryAccess& m, int64_t after_id, uint32_t limit);

// The names of the current account's sections in one scope, in name order.
std::vector<std::string> list_section_names(const MemoryAccess& m, std::string_view scope);

// The section at a path of names (top level first) in one scope of the current account.
std::optional<int64_t> find_section_at_path(const MemoryAccess& m, std::string_view scope,
                                            const std::vector<std::string>& names);

struct SectionedMemory {
  int64_t id = 0;
  std::string agent, key, preview;  // preview: the first 90 characters of the value
  std::string section_name, section_scope;
  std::string type;
};

// Every filed entry of the current account with its section's name and scope, in id order.
std::vector<SectionedMemory> list_sectioned_memories(const MemoryAccess& m);

// Takes the current account's entries off their sections; the number taken off.
uint32_t unfile_memories(const MemoryAccess& m, const std::vector<int64_t>& ids);

}  // namespace sivo::db
