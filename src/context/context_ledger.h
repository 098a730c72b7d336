// The context ledger and semantic compaction: every message becomes a section with a kind and
// two scores; the ledger sorts the sections into include, summarize and drop against the usable
// window; compaction replays a conversation's earlier markers, applies the plan outside a
// protected set and, when the window is still nearly full, folds the unprotected history into one
// "[Earlier conversation semantically compacted]" block built from a structured handoff. How
// messages are classified into sections is the provider layer's; it is passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/compaction_record.h"
#include "context/context_budget.h"
#include "context/token_estimate.h"

namespace sivo::context {

enum class SectionKind {
  SystemInstruction,
  UserInstruction,
  ProjectPrelude,
  FileContent,
  TestOutput,
  ToolOutput,
  RetrievalEvidence,
  ResearchSource,
  Memory,
  StableFact,
  DesignBrief,
  MediaAsset,
  AppControlState,
  Summary,
  ChatHistory,
  Generated,
  Other,
};
std::string_view section_kind_name(SectionKind kind);
bool is_protected_kind(SectionKind kind);

struct ContextSection {
  std::string label;  // "message:<position>:<role>"
  std::string text;
  bool stable = false;
  bool cacheable = false;
  SectionKind kind = SectionKind::Other;
  uint8_t priority = 0;    // 0..100
  uint8_t importance = 0;  // 0..100
};
// One section per message whose content is a string (the provider layer's classification).
using ContextSectionsFn = std::function<std::vector<ContextSection>(const MessageList&)>;
// The sections of the messages' context items (the two number their kinds alike).
std::vector<ContextSection> message_sections(const MessageList& messages);

enum class BudgetClass { include = 0, summarize = 1, drop = 2 };

struct LedgerChunk {
  std::string label;
  std::string chunk_id;
  std::string preview;
  std::string reason;
  size_t index = 0;
  uint32_t tokens = 0;
  uint32_t retained_tokens = 0;
  bool stable = false;
  bool cacheable = false;
  BudgetClass budget_class = BudgetClass::include;
  SectionKind kind = SectionKind::Other;
  uint8_t priority = 0;
  uint8_t importance = 0;
};

struct ContextLedger {
  std::vector<LedgerChunk> chunks;
  std::vector<std::string> warnings;
  std::optional<std::string> stable_prefix_hash;
  uint32_t total_tokens = 0;
  uint32_t retained_tokens = 0;
  uint32_t included_tokens = 0;
  uint32_t summarized_tokens = 0;
  uint32_t dropped_tokens = 0;
  uint32_t stable_tokens = 0;
  uint32_t volatile_tokens = 0;
  uint32_t cacheable_tokens = 0;
  uint32_t effective_budget_tokens = 0;
  bool over_budget = false;
};

ContextLedger plan_context_sections(std::string_view model, const ContextBudget& budget,
                                    const std::vector<ContextSection>& sections);
// The context-plan report of a ledger.
nlohmann::json context_ledger_report(const ContextLedger& ledger);
// Every system position, the last 8 positions and the last `users` user messages (all of them
// when `users` is nothing).
std::vector<size_t> protected_positions(const MessageList& messages, std::optional<size_t> users);
// True when the list changed; `budget.prompt_tokens` holds the final estimate.
bool compact_conversation_semantically(std::string_view model, MessageList& messages, ContextBudget& budget,
                                       CompactionRecord* record, const ContextSectionsFn& sections);

}  // namespace sivo::context
