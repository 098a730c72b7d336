// The word index of trusted memory entries, per account: the words each entry's key and value
// hold (maximal runs of alphanumeric characters with ASCII letters lower-cased, as SQLite's
// lower() does, 3 characters or more), how many entries hold each word, and how many trusted
// entries the account has. The common-term filter of the memory searches counts, for a query term,
// the trusted entries whose lower-cased key or value contains it; a term made only of
// alphanumeric characters can only stand inside one word, so the word counts bound that number
// without reading the memory table, and the per-entry word lists count it exactly with a narrow
// scan when the bounds do not decide.
//
// Triggers on `memory` queue every inserted, deleted or re-keyed/re-worded/re-trusted row in
// memory_term_queue, whoever writes it; refresh_memory_term_index applies the queue. The writer
// applies it after each save and before each count, so counts are never read stale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_guard.h"

namespace sivo::db {

// The distinct words of an entry's key and value, as the index keeps them.
std::vector<std::string> memory_index_words(std::string_view key, std::string_view value);

// Tables and triggers. A file whose index is new queues every existing entry.
void ensure_memory_term_index(ConnectionGuard& writer);
// Applies up to `limit` queued rows (in one transaction unless the caller's is open); true when
// the queue is empty afterwards.
bool refresh_memory_term_index(ConnectionGuard& writer, size_t limit);
// Compares each account's indexed total with the memory table and queues every entry again when
// they differ (a writer that bypassed the triggers), then applies the queue. Run at open.
void verify_memory_term_index(ConnectionGuard& writer);

// Reads every account's word counts and entry lists into the process (at start, off the turn path).
void warm_memory_term_index(ConnectionGuard& writer);

// Trusted entries of the account by the index; nothing when the index is missing or has queued
// rows it could not apply now.
std::optional<int64_t> indexed_trusted_entries(ConnectionGuard& writer, int64_t account_id);

// Whether 4 x (trusted entries of the account whose lower-cased key or value contains `term`)
// exceeds `total`, answered from the index. Nothing when the index cannot answer (a term with a
// character that is not alphanumeric, or no index); the caller then counts over the table.
std::optional<bool> indexed_term_is_common(ConnectionGuard& writer, int64_t account_id, std::string_view term,
                                           int64_t total);

}  // namespace sivo::db
