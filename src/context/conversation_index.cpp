#include "context/conversation_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "context/context_items.h"
#include "context/token_estimate.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::context {

namespace {

constexpr std::array<std::string_view, 45> kContextTermStopWords = {
    "the",   "and",   "for",  "that", "this", "with",  "from",      "have",   "has",
    "you",   "your",  "are",  "was",  "were", "will",  "would",     "should", "could",
    "into",  "onto",  "then", "than", "when", "what",  "where",     "which",  "about",
    "there", "their", "they", "them", "been", "being", "done",      "just",   "like",
    "need",  "needs", "make", "sure", "sivo", "user",  "assistant", "system", "message"};

constexpr std::array<std::string_view, 19> kSourceExtensions = {
    ".rs",   ".py",  ".js",  ".ts", ".tsx",  ".html", ".css", ".md", ".json", ".toml",
    ".yaml", ".yml", ".sql", ".go", ".java", ".c",    ".cpp", ".h",  ".hpp"};

constexpr size_t kMaxAnchors = 24;
constexpr size_t kMaxTopTerms = 24;

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80;
}

std::string_view strip_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Four dot-separated parts of one to three digits, each at most 255, somewhere in the word.
bool holds_ipv4(std::string_view w) {
  for (size_t start = 0; start < w.size(); ++start) {
    if (!is_ascii_digit(w[start]) || (start > 0 && is_ascii_digit(w[start - 1]))) continue;
    size_t i = start;
    bool ok = true;
    for (int part = 0; part < 4 && ok; ++part) {
      if (part > 0) {
        if (i >= w.size() || w[i] != '.') {
          ok = false;
          break;
        }
        ++i;
      }
      size_t digits = 0;
      int value = 0;
      while (i < w.size() && is_ascii_digit(w[i]) && digits < 4) {
        value = value * 10 + (w[i] - '0');
        ++i;
        ++digits;
      }
      ok = digits >= 1 && digits <= 3 && value <= 255;
    }
    if (ok && (i >= w.size() || !is_ascii_digit(w[i]))) return true;
  }
  return false;
}

// Source and data file names in a line (the words ending in one of the extensions).
std::vector<std::string> source_file_names(std::string_view line) {
  std::vector<std::string> names;
  for (std::string_view word : text::split_whitespace(line)) {
    const std::string_view w = strip_chars(word, "\"'(),;:[]{}`<>!?");
    std::string_view bare = w;
    while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
    const std::string lower = text::ascii_lower(bare);
    const bool named = std::any_of(
        kSourceExtensions.begin(), kSourceExtensions.end(),
        [&lower](std::string_view ext) { return lower.size() > ext.size() && lower.ends_with(ext); });
    if (named) names.emplace_back(bare);
  }
  return names;
}

std::string kind_name_of(uint8_t kind) {
  switch (kind) {
    case context_kind::kSystem:
      return "system";
    case context_kind::kUser:
      return "user";
    case context_kind::kUserTestOutput:
      return "user_test_output";
    case context_kind::kTool:
      return "tool";
    case context_kind::kWebResearch:
      return "web_research";
    case context_kind::kUserResearch:
      return "user_research";
    case context_kind::kMemory:
      return "memory";
    case context_kind::kStableFacts:
      return "stable_facts";
    case context_kind::kCompacted:
      return "compacted";
    case context_kind::kAssistant:
      return "assistant";
    default:
      return "other";
  }
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

void add_anchor(std::vector<std::string>& anchors, std::string_view candidate) {
  const std::string_view trimmed = text::trim(candidate);
  if (trimmed.empty() || anchors.size() >= kMaxAnchors) return;
  for (const std::string& have : anchors)
    if (same_ignoring_ascii_case(have, trimmed)) return;
  anchors.emplace_back(trimmed);
}

std::string segment_summary(std::string_view content) {
  std::vector<std::string> lines;
  for (std::string_view line : text::split_lines(content)) {
    if (lines.size() >= 6) break;
    bool carries = !source_file_names(line).empty();
    if (!carries)
      for (std::string_view word : text::split_whitespace(line))
        if (message_anchor(word)) {
          carries = true;
          break;
        }
    if (!carries) continue;
    const std::string_view trimmed = text::trim(line);
    std::string cut = text::char_count(trimmed) > 220 ? text::utf8_prefix_chars(trimmed, 220) + "..."
                                                      : std::string(trimmed);
    const bool repeated = std::any_of(lines.begin(), lines.end(), [&cut](const std::string& have) {
      return same_ignoring_ascii_case(have, cut);
    });
    if (!repeated) lines.push_back(std::move(cut));
  }
  if (lines.empty()) return text::utf8_prefix_chars(content, 260);
  return fmt::format("{}", fmt::join(lines, " | "));
}

}  // namespace

std::string context_kind_name(uint8_t kind) { return kind_name_of(kind); }

std::optional<std::string> normalize_context_term(std::string_view word) {
  const std::string lower = text::ascii_lower(strip_chars(word, "\"'(),.;[]{}`"));
  if (lower.size() < 3) return std::nullopt;
  if (std::find(kContextTermStopWords.begin(), kContextTermStopWords.end(), lower) !=
      kContextTermStopWords.end())
    return std::nullopt;
  if (lower.size() < 5 && std::all_of(lower.begin(), lower.end(), is_ascii_digit)) return std::nullopt;
  return lower;
}

std::set<std::string> conversation_terms(std::string_view text) {
  std::set<std::string> terms;
  std::string word;
  auto finish = [&terms, &word] {
    if (!word.empty())
      if (std::optional<std::string> term = normalize_context_term(word)) terms.insert(std::move(*term));
    word.clear();
  };
  for (char c : text) {
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      finish();
    }
  }
  finish();
  return terms;
}

std::optional<std::string> message_anchor(std::string_view word) {
  const std::string_view w = strip_chars(word, "\"'(),;[]{}`");
  if (w.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(w);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return std::string(w);
  const bool marked =
      std::any_of(w.begin(), w.end(), [](char c) { return is_ascii_upper(c) || is_ascii_digit(c); });
  const bool joined = w.find_first_of("-_:") != std::string_view::npos;
  if (w.size() > 5 && marked && joined) return std::string(w);
  if (holds_ipv4(w)) return std::string(w);
  return std::nullopt;
}

ConversationIndex build_conversation_index(const std::vector<nlohmann::json>& messages,
                                           std::string_view model) {
  ConversationIndex index;
  std::vector<std::string> item_hashes;
  std::vector<bool> essential;
  uint32_t running = 0;
  for (const ContextItem& item : context_items_from_messages(messages)) {
    if (text::trim(item.text).empty()) continue;
    ConversationSegment segment;
    segment.message_id = item.name;
    segment.position = index.segments.size();
    segment.kind = item.kind;
    segment.priority = item.priority;
    segment.protect_priority = item.protect_priority;
    segment.stable = item.stable;
    segment.cache_prefix = item.cache_prefix;
    segment.tokens = estimate_text_tokens(model, item.text);
    segment.tokens_before = running;
    segment.tokens_after = saturating_add(running, segment.tokens);
    running = segment.tokens_after;

    for (std::string_view line : text::split_lines(item.text)) {
      for (const std::string& name : source_file_names(line)) add_anchor(segment.anchors, name);
      for (std::string_view word : text::split_whitespace(line))
        if (std::optional<std::string> anchor = message_anchor(word)) add_anchor(segment.anchors, *anchor);
    }

    const std::set<std::string> terms = conversation_terms(item.text);
    std::vector<std::string> ordered(terms.begin(), terms.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    if (ordered.size() > kMaxTopTerms) ordered.resize(kMaxTopTerms);
    segment.top_terms = std::move(ordered);
    segment.summary = segment_summary(item.text);
    segment.segment_id = hash::fnv1a64_hex(fmt::format("{}:{}", segment.position, segment.message_id));

    std::set<std::string> keys;
    for (const std::string& term : segment.top_terms)
      if (std::optional<std::string> key = normalize_context_term(term)) keys.insert(std::move(*key));
    for (const std::string& anchor : segment.anchors)
      if (std::optional<std::string> key = normalize_context_term(anchor)) keys.insert(std::move(*key));
    for (const std::string& key : keys) {
      auto [it, fresh] = index.term_index.try_emplace(key);
      if (fresh) ++index.indexed_terms;
      it->second.push_back(segment.position);
    }

    item_hashes.push_back(
        hash::fnv1a64_hex(context_kind_name(item.kind) + "\n" + segment.message_id + "\n" + item.text));
    essential.push_back(item.stable && item.cache_prefix);
    index.segments.push_back(std::move(segment));
  }
  if (!essential.empty() && essential.front()) {
    std::string joined;
    for (size_t i = 0; i < essential.size() && essential[i]; ++i) joined += item_hashes[i] + "\n";
    index.stable_prefix_hash = hash::fnv1a64_hex(joined);
  }
  index.total_tokens = running;
  index.addressable_tokens = running;
  index.segment_count = index.segments.size();
  return index;
}

std::vector<LongDocumentFact> long_document_anchors(std::string_view message) {
  std::vector<LongDocumentFact> facts;
  const bool marked = message.find("=== DOCUMENT START ===") != std::string_view::npos ||
                      message.find("=== DOCUMENT END ===") != std::string_view::npos;
  if (!marked && text::char_count(message) <= 20000) return facts;
  std::set<std::string> produced;
  for (std::string_view line : text::split_lines(message)) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty() || text::char_count(line) > 1200) continue;
    std::set<std::string> in_line;
    std::string shown;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && !(is_ascii_alnum(line[i]) || line[i] == '_' || line[i] == '-')) ++i;
      const size_t start = i;
      while (i < line.size() && (is_ascii_alnum(line[i]) || line[i] == '_' || line[i] == '-')) ++i;
      const std::string_view word = line.substr(start, i - start);
      const bool anchor = word.size() >= 6 && std::any_of(word.begin(), word.end(), is_ascii_upper) &&
                          std::any_of(word.begin(), word.end(), is_ascii_digit) &&
                          word.find_first_of("_-") != std::string_view::npos;
      if (!anchor) continue;
      const std::string lower = text::ascii_lower(word);
      if (!in_line.insert(lower).second) continue;
      std::string key = "longctx_marker_" + lower;
      if (!produced.insert(key).second) continue;
      if (shown.empty()) {
        const std::string collapsed = text::collapse_white_space(trimmed);
        shown =
            text::char_count(collapsed) > 420 ? text::utf8_prefix_chars(collapsed, 420) + "..." : collapsed;
      }
      facts.push_back(
          LongDocumentFact{std::move(key), fmt::format("Indexed document anchor {}: {}", word, shown)});
    }
  }
  return facts;
}

}  // namespace sivo::context
