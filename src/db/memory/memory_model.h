// The meaning of a memory entry: canonical types and their aliases, scopes, durable keys, the
// derived key of an entry saved without one, the lease table, and the term split that word
// matching, embeddings and the graph share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::db {

// Trust above which an entry counts as trusted.
inline constexpr int64_t kTrustedAbove = 30;
// Longest stored value, in bytes.
inline constexpr size_t kMemoryValueMaxBytes = 4096;

// Trimmed and lower-cased, then looked up in the alias lists of "episodes", "lessons" and
// "solutions"; anything else (the empty name included) is "facts".
std::string normalize_memory_type(std::string_view name);
std::optional<std::string> normalize_optional_memory_type(const std::optional<std::string>& name);
// The names that map to the canonical type (the canonical name first); the "facts" list for any
// name that is not "episodes", "lessons" or "solutions".
const std::vector<std::string_view>& memory_type_aliases(std::string_view canonical);

// Trimmed and lower-cased; empty, "general", "global" and "sivo" become "general".
std::string normalize_memory_scope(std::string_view scope);

// True when the trimmed key begins with "user_" or "favorite_" (case-sensitive).
bool is_durable_memory_key(std::string_view key);

// "mem_" + type + "_" + FNV-1a 64 of the value trimmed and lower-cased.
std::string derived_memory_key(std::string_view canonical_type, std::string_view value);

// The base lease in days: none for a pinned entry or a durable key; 30 for episodes; 180 for
// lessons, solutions and procedures; 365 otherwise.
std::optional<uint32_t> memory_lease_days(std::string_view type, bool pinned, bool durable);
// The lease actually given: base x 2^min(recall_count, 4), saturating at the u32 range.
uint32_t leased_days(uint32_t base, int64_t recall_count);

// The longest prefix of at most `max_bytes` bytes ending on a character boundary.
std::string truncate_utf8_bytes(std::string_view text, size_t max_bytes);

// True for a Unicode alphabetic or numeric character.
bool is_memory_alnum(char32_t cp);
// The text split at every character that is not alphanumeric, each piece lower-cased (full
// Unicode), kept when it has at least 3 characters, each once, in order of first appearance.
std::vector<std::string> tokenize_memory_terms(std::string_view text);
// Maximal runs of alphanumeric characters (empty pieces dropped), unchanged.
std::vector<std::string_view> split_alnum_words(std::string_view text);

}  // namespace sivo::db
