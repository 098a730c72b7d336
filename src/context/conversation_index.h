// What a context plan knows of every earlier message: how large it is, what it is about (its
// terms) and which exact identifiers it names (its anchors: addresses, code-like words, IPv4
// addresses, source file names), with an index from each term or anchor to the messages that carry
// it, so an old message sharing an identifier or a rare word with the new one can be brought back.
// Also the anchors of a long pasted document, kept as small facts so a later question about an
// order number or part code finds its line again, and the context size a token count rounds up to.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::context {

struct ConversationSegment {
  std::string segment_id;  // 16 hex digits: FNV-1a 64 of "{position}:{message id}"
  std::string message_id;  // "message:{index}:{role}"
  std::string summary;
  std::vector<std::string> anchors;    // at most 24
  std::vector<std::string> top_terms;  // at most 24
  size_t position = 0;
  uint32_t tokens_before = 0;
  uint32_t tokens_after = 0;
  uint32_t tokens = 0;
  uint8_t kind = 0;
  uint8_t priority = 0;  // the context item's two ratings (0..100)
  uint8_t protect_priority = 0;
  bool stable = false;
  bool cache_prefix = false;
};

struct ConversationIndex {
  std::vector<ConversationSegment> segments;
  std::map<std::string, std::vector<size_t>> term_index;
  std::optional<std::string> stable_prefix_hash;
  uint32_t total_tokens = 0;
  uint32_t addressable_tokens = 0;
  size_t segment_count = 0;
  size_t indexed_terms = 0;
};

struct LongDocumentFact {
  std::string key;   // "longctx_marker_" + the lower-cased anchor
  std::string text;  // "Indexed document anchor {anchor}: {line}"
};

std::optional<std::string> normalize_context_term(std::string_view word);
// The name of a context item's kind ("user", "assistant", "web_research", ...; "other" for the rest).
std::string context_kind_name(uint8_t kind);
std::set<std::string> conversation_terms(std::string_view text);
// Whether one whitespace-separated word (after trimming quotes and brackets) is an anchor.
std::optional<std::string> message_anchor(std::string_view word);
ConversationIndex build_conversation_index(const std::vector<nlohmann::json>& messages,
                                           std::string_view model);
std::vector<LongDocumentFact> long_document_anchors(std::string_view message);

}  // namespace sivo::context
