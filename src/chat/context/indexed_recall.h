// The recall block of a long conversation: the stored history is indexed into segments, the
// segments that share terms or anchors with the new message are scored, the best few are listed
// with their summary lines and short excerpts around the matched words, and the words the chosen
// segments do not cover are looked for in the person's own earlier messages. The block is a
// per-turn note, so the model sees pointers into the older parts of the conversation that the
// cut history no longer carries.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

// Bounds of one recall.
inline constexpr int64_t kRecallStoredMessages = 100'000;
inline constexpr size_t kRecallBlockChars = 1500;
inline constexpr size_t kRecallCandidates = 12;
inline constexpr size_t kRecallChosen = 4;
inline constexpr uint32_t kRecallSummaryTokens = 2048;
inline constexpr size_t kRecallExcerptsPerSegment = 2;
inline constexpr size_t kRecallExactScanExcerpts = 3;
// The model whose token estimate prices a summary line.
inline constexpr std::string_view kRecallCostModel = "qwen3.6-35b";

// One scored segment of the index.
struct RecallCandidate {
  size_t segment = 0;  // position in the index
  size_t message = 0;  // position of its message in the stored history
  uint32_t score = 0;
  uint32_t matched_terms = 0;
  bool anchor_match = false;
  bool protected_context = false;  // priority 90 or more
};

// Every segment that gained points, scored and ordered best first (score descending, then
// tokens ascending, then message position ascending). Empty when the index is dropped: fewer than
// 8 segments and fewer than 8192 tokens.
std::vector<RecallCandidate> rank_recall_segments(const std::vector<nlohmann::json>& stored,
                                                  std::string_view message, std::string_view model);

// The excerpt around the term found at [at, at + length) of `content`: from 120 bytes before to
// 160 bytes after, widened to whole characters, trimmed.
std::string recall_excerpt(std::string_view content, size_t at, size_t length);

// The whole block (cut to 1500 characters); none when the index is dropped or no segment was
// chosen. `stored` are the stored messages ({"role", "content"}), oldest first.
std::optional<std::string> build_indexed_recall_block(const std::vector<nlohmann::json>& stored,
                                                      std::string_view message, std::string_view model);

}  // namespace sivo::chat
