// Memory searches: the candidate scans that score entries by words, the embedding search and its
// merge, the graph neighbours of the best hits, and the complete searches built from them (the
// operator's recall, the ranked search, the chat-time search that never waits for the writer).
// Hits are MemoryHit JSON objects ("id", "key", "value", "text", "type", "area", "pinned",
// "score", ...).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "db/memory/memory_access.h"
#include "db/memory/memory_embeddings.h"
#include "db/memory/memory_scoring.h"
#include "db/memory/memory_sections.h"

namespace sivo::db {

using MemoryHits = std::vector<nlohmann::json>;

inline constexpr std::string_view kChatRecallBusy = "memory database is busy; skipping chat recall";

// The cosine of each stored vector a search compared with the question, by memory id.
using MemoryCosines = std::unordered_map<int64_t, double>;

// The score of a hit when the question has an embedding: 40 x its cosine + 20, plus under 4
// points from its word score (words, recency, type, salience; 0 for a hit by meaning alone), plus
// 1000 when pinned. A cosine ahead by 0.1 or more always ranks higher among unpinned (or among
// pinned) hits; nearer ones are ordered by their word scores.
double blended_memory_score(double cosine, double word_score, bool pinned);

// Embedding hits of one account (at most 50, cosine 0.08 or more, trusted entries only, scored by
// blended_memory_score). The writer must be held.
// `cache` keeps the stored vectors read for the searches of one recall; `cosines`, when given,
// gets the cosine of every stored vector compared, hit or not.
MemoryHits search_memories_by_embedding(ConnectionGuard& writer, int64_t account_id,
                                        const std::optional<std::string>& agent,
                                        const std::optional<MemoryEmbedding>& query,
                                        const MemoryScopeFilter& filter = {},
                                        MemoryRecallCache* cache = nullptr, MemoryCosines* cosines = nullptr);
// Adds the embedding hits to the word hits: a word hit that is also an embedding hit, or whose
// entry's cosine `cosines` knows, is scored again by blended_memory_score with its word score;
// a word hit without a vector keeps its score. Then the hits are put in score order.
void merge_embedding_hits(MemoryHits& hits, MemoryHits embedding_hits, const MemoryCosines* cosines = nullptr);
// Adds up to 4 neighbours of each of the first 8 hits over memory_edges (trusted entries only).
void expand_with_memory_graph(ConnectionGuard& writer, MemoryHits& hits,
                              const MemoryScopeFilter& filter = {});
void score_order(MemoryHits& hits);
void agent_then_score_order(MemoryHits& hits, std::string_view agent);
double hit_score(const nlohmann::json& hit);

// The terms of a query for the current account, common ones dropped (unfiltered when the writer
// is busy).
std::vector<std::string> selective_query_terms(const MemoryAccess& m, std::string_view text);

Result<MemoryHits> recall_operator_memories(const MemoryAccess& m, std::string_view agent,
                                            std::string_view query);
Result<MemoryHits> search_memories_ranked(const MemoryAccess& m, std::string_view query);

// "general", then the trimmed, lower-cased scope when it is another one.
std::vector<std::string> memory_scopes_with_general(std::string_view scope);
// The chat-time search: trusted entries of the account within the scopes; gives up at once with
// kChatRecallBusy when the writer is held.
// `cache` carries work between the searches of one recall.
Result<MemoryHits> recall_memories_for_chat(const MemoryAccess& m, int64_t account_id, std::string_view query,
                                            const std::vector<std::string>& scopes,
                                            MemoryRecallCache* cache = nullptr);
// "key: value" lines (value cut to 220 characters) of the first n hits that have a value.
std::vector<std::string> memory_hit_tool_lines(const MemoryHits& hits, size_t n);
// White space collapsed; above 200 characters the first 200 and "...".
std::string compact_snippet(std::string_view text);
// Unpins and distrusts (trust 25 at most) the entries whose text holds one of the correction's
// number-bearing words. With `only_ids`, only those entries (the ones the turn recalled) are
// touched. Corrections themselves are never demoted. The number of rows changed.
size_t demote_contradicted_memories(const MemoryAccess& m, std::string_view correction,
                                    const std::optional<std::vector<int64_t>>& only_ids = std::nullopt);

}  // namespace sivo::db
