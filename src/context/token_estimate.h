// Token estimates for model requests without a tokenizer: a character-class heuristic with a
// per-family adjustment, sharpened by a small cache of prompt blocks whose real token count was
// measured (the node owns one; an estimate consults it when the caller passes it). Also the message accessors
// that the fitting and compaction code share (role, content, readable text, fingerprint).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::context {

// One chat message list: JSON objects with `role`, `content` and the tool-call fields.
using MessageList = std::vector<nlohmann::json>;

inline constexpr uint32_t kTokenMax = 4294967295u;

// a + b, stopping at the 32-bit maximum.
uint32_t saturating_add(uint32_t a, uint32_t b);

struct MeasuredBlock {
  uint64_t byte_len = 0;
  uint64_t hash = 0;
  uint32_t tokens = 0;
};

// The newest eight measured prompt blocks, oldest first.
class MeasuredBlockCache {
 public:
  static constexpr size_t kCapacity = 8;

  // (end offset in bytes, tokens) of the newest block that starts `text` after its leading white
  // space and ends on a character boundary.
  std::optional<std::pair<size_t, uint32_t>> lookup_prefix(std::string_view text) const;
  void record(std::string_view text, uint32_t tokens);
  std::vector<MeasuredBlock> entries() const;

 private:
  mutable std::mutex mutex_;
  std::deque<MeasuredBlock> entries_;
};

// The estimates below count a text's leading measured blocks from `measured` when one is given;
// without one every text goes through the heuristic.
uint32_t estimate_text_tokens(std::string_view model, std::string_view text,
                              const MeasuredBlockCache* measured = nullptr);
// null 0; a string as text; anything else on its compact JSON text.
uint32_t estimate_value_tokens(std::string_view model, const nlohmann::json& value,
                               const MeasuredBlockCache* measured = nullptr);
// A message `content`: null 0; a string as text; an array as the sum of its elements' JSON texts;
// anything else on its JSON text.
uint32_t estimate_content_tokens(std::string_view model, const nlohmann::json& content,
                                 const MeasuredBlockCache* measured = nullptr);
uint32_t estimate_message_tokens(std::string_view model, const nlohmann::json& message,
                                 const MeasuredBlockCache* measured = nullptr);
uint32_t estimate_prompt_tokens(std::string_view model, const MessageList& messages,
                                const MeasuredBlockCache* measured = nullptr);
// `indices` must lie inside `messages`.
uint32_t sum_turn_tokens(std::string_view model, const MessageList& messages,
                         const std::vector<size_t>& indices);

std::string message_role(const nlohmann::json& message);
std::string message_content_text(const nlohmann::json& message);
bool message_has_text_content(const nlohmann::json& message);
std::string message_plain_text(const nlohmann::json& message);
// 16 lower-case hex digits of the FNV-1a 64 hash over role and the present content/tool fields.
std::string message_fingerprint(const nlohmann::json& message);

}  // namespace sivo::context
