// The memory inbox: candidate memories (text, optionally a media file) that are not entries yet,
// proposed by the user or the operator and kept or dropped later. The inbox is the owner's: items
// are stored under the owner account and kept items become the owner's facts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/memory/memory_access.h"

namespace sivo::db {

// The id of the pending item holding exactly this content: an existing one has its created_at
// refreshed (its source and media stay), otherwise a new one is added.
Result<int64_t> add_memory_inbox_item(Database& db, std::string_view source, std::string_view content,
                                      const std::optional<std::string>& media_path,
                                      const std::optional<std::string>& media_kind);

// Pending items, newest first: {"id", "source", "content", "media_path", "media_kind", "created_at"}.
// `unjudged_only`: only items the librarian's judge has not judged yet.
std::vector<nlohmann::json> list_pending_inbox_items(Database& db, int64_t limit, bool unjudged_only = false);
// Notes that the librarian's judge has judged the item (which stays pending for the user).
void mark_inbox_item_judged(Database& db, int64_t item_id);

// Keep: the item's content becomes (or rewrites) the owner's fact "inbox_<id>" and the item is
// marked kept with that memory id, which is returned. Drop: the item is marked dropped; nothing
// is returned. Errors are SQLite's texts.
Result<std::optional<int64_t>> resolve_inbox_item(const MemoryAccess& m, int64_t item_id, bool keep);

}  // namespace sivo::db
