#include "db/memory/memory_model.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/hash.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::db {
namespace {

const std::vector<std::string_view> kEpisodes = {"episodes", "episode",         "checkpoint",   "checkpoints",
                                                 "journal",  "project_journal", "decision_log", "milestone"};
const std::vector<std::string_view> kLessons = {"lessons",  "lesson",  "procedure", "procedural",
                                                "workflow", "pattern", "learning",  "tip"};
const std::vector<std::string_view> kSolutions = {"solutions",  "solution",   "fix",
                                                  "workaround", "resolution", "answer"};
const std::vector<std::string_view> kFacts = {"facts",      "fact",    "identity", "location",   "work",
                                              "occupation", "contact", "language", "preference", "favorite",
                                              "dislike",    "habit",   "tools",    "profile",    "user"};

bool in_list(const std::vector<std::string_view>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string normalize_memory_type(std::string_view name) {
  const std::string lowered = text::to_lower(text::trim(name));
  if (in_list(kEpisodes, lowered)) return "episodes";
  if (in_list(kLessons, lowered)) return "lessons";
  if (in_list(kSolutions, lowered)) return "solutions";
  return "facts";
}

std::optional<std::string> normalize_optional_memory_type(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return normalize_memory_type(*name);
}

const std::vector<std::string_view>& memory_type_aliases(std::string_view canonical) {
  if (canonical == "episodes") return kEpisodes;
  if (canonical == "lessons") return kLessons;
  if (canonical == "solutions") return kSolutions;
  return kFacts;
}

std::string normalize_memory_scope(std::string_view scope) {
  std::string lowered = text::to_lower(text::trim(scope));
  if (lowered.empty() || lowered == "general" || lowered == "global" || lowered == "sivo") return "general";
  return lowered;
}

bool is_durable_memory_key(std::string_view key) {
  const std::string_view trimmed = text::trim(key);
  return trimmed.starts_with("user_") || trimmed.starts_with("favorite_");
}

std::string derived_memory_key(std::string_view canonical_type, std::string_view value) {
  const std::string folded = text::to_lower(text::trim(value));
  return "mem_" + std::string(canonical_type) + "_" + hash::fnv1a64_hex(folded);
}

std::optional<uint32_t> memory_lease_days(std::string_view type, bool pinned, bool durable) {
  if (pinned || durable) return std::nullopt;
  const std::string lowered = text::to_lower(text::trim(type));
  if (lowered == "episodes") return 30;
  if (lowered == "lessons" || lowered == "solutions" || lowered == "procedures") return 180;
  return 365;
}

uint32_t leased_days(uint32_t base, int64_t recall_count) {
  const int64_t recalls = std::clamp<int64_t>(recall_count, 0, 4);
  const uint64_t days = static_cast<uint64_t>(base) << recalls;
  return static_cast<uint32_t>(std::min<uint64_t>(days, std::numeric_limits<uint32_t>::max()));
}

std::string truncate_utf8_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

bool is_memory_alnum(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

std::vector<std::string_view> split_alnum_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (const text::TextChar& c : text::decode_chars(text)) {
    const bool alnum = c.cp != 0xFFFD && is_memory_alnum(c.cp);
    if (alnum && start == std::string_view::npos) start = c.offset;
    if (!alnum && start != std::string_view::npos) {
      words.push_back(text.substr(start, c.offset - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::vector<std::string> tokenize_memory_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  for (std::string_view piece : split_alnum_words(text)) {
    std::string lowered = text::to_lower(piece);
    if (text::char_count(lowered) < 3) continue;
    if (seen.insert(lowered).second) terms.push_back(std::move(lowered));
  }
  return terms;
}

}  // namespace sivo::db
