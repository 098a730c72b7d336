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
#include "db/memory/memory_filing.h"
#include "memory/librarian_services.h"

namespace sivo::memory {

inline constexpr int64_t kLibrarianBatch = 8;
inline constexpr size_t kLibrarianExcerptChars = 240;
inline constexpr int kEmptySectionDays = 7;
inline constexpr uint32_t kLibrarianReplyTokens = 512;

// The section names suggested for a scope that has none yet.
const std::vector<std::string>& default_section_names(std::string_view scope);
// The filing prompt for a batch (the scopes block lists each scope's sections or suggestions).
std::string build_librarian_prompt(const db::MemoryAccess& m, const std::vector<db::UnfiledMemory>& batch);
// One pass for the current account; the number of entries filed (0 when switched off by
// SIVO_LIBRARIAN, with nothing unfiled, or when the model step failed).
uint32_t run_memory_librarian(const LibrarianServices& s);

}  // namespace sivo::memory
