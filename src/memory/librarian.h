// The memory librarian's filing pass: it removes old sections that never held an entry, files the
// person's durable entries under "user", and asks the main local lane to choose sections for a
// small batch of the account's unfiled entries, creating the sections it proposes. Every filing is
// recorded as a (text, scope, section) pair.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/memory/memory_access.h"
#include "memory/librarian_services.h"

namespace sivo::memory {

inline constexpr int64_t kLibrarianBatch = 8;
inline constexpr size_t kLibrarianExcerptChars = 240;
inline constexpr int kEmptySectionDays = 7;
inline constexpr uint32_t kLibrarianReplyTokens = 512;

struct UnfiledMemory {
  int64_t id = 0;
  std::string agent_id;
  std::string key;
  std::string excerpt;  // the first 240 characters of the value
};

// The current account's entries without a section, newest first.
Result<std::vector<UnfiledMemory>> load_unfiled_memories(const db::MemoryAccess& m, int64_t limit);
// One filing pair; errors are ignored.
void record_librarian_pair(db::Database& db, std::string_view memory_text, std::string_view scope,
                           std::string_view section);
// The section names suggested for a scope that has none yet.
const std::vector<std::string>& default_section_names(std::string_view scope);
// The filing prompt for a batch (the scopes block lists each scope's sections or suggestions).
std::string build_librarian_prompt(const db::MemoryAccess& m, const std::vector<UnfiledMemory>& batch);
// One pass for the current account; the number of entries filed (0 when switched off by
// SIVO_LIBRARIAN, with nothing unfiled, or when the model step failed).
uint32_t run_memory_librarian(const LibrarianServices& s);

}  // namespace sivo::memory
