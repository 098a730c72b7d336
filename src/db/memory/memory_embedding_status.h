// How far semantic memory reaches: whether it is switched on, which backend would embed now and
// under which model id, and how many trusted entries still lack a vector of that model; and the
// bounded backfill that embeds some of them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "db/memory/memory_access.h"

namespace sivo::db {

// {"enabled", "backend", "backend_preference", "model_id", "reason", "embedded", "memories",
// "pending_backfill"}; counts over every account. Never fails: a failed count reads 0.
nlohmann::json memory_embedding_status(const MemoryAccess& m);

// Embeds up to `batch` trusted entries (of every account, pinned then newest first) that have no
// vector of the current backend's model; the status object with "ran" and "embedded_now".
nlohmann::json backfill_memory_embeddings(const MemoryAccess& m, uint32_t batch);

// {"facts", "lessons", "solutions": {"total", "pinned"}, "count", "pinned", "deep_stores",
// "initialized", "faiss", "embeddings"} over the current account's first 1000 listed entries.
nlohmann::json memory_statistics(const MemoryAccess& m);

}  // namespace sivo::db
