// The context ledger and semantic compaction.
#include "context/context_ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "context/context_fit.h"
#include "context/context_items.h"
#include "context/structured_handoff.h"
#include "context/text_clip.h"
#include "core/hash.h"
#include "core/text.h"

namespace sivo::context {
namespace {

using nlohmann::json;

constexpr std::string_view kFoldedMarker = "[Earlier conversation semantically compacted]";

constexpr std::array<std::string_view, 17> kKindNames{
    "SystemInstruction", "UserInstruction", "ProjectPrelude", "FileContent", "TestOutput",  "ToolOutput",
    "RetrievalEvidence", "ResearchSource",  "Memory",         "StableFact",  "DesignBrief", "MediaAsset",
    "AppControlState",   "Summary",         "ChatHistory",    "Generated",   "Other"};

// The message position in a "message:<position>:<role>" label.
std::optional<size_t> label_index(std::string_view label) {
  constexpr std::string_view kPrefix = "message:";
  if (!label.starts_with(kPrefix)) return std::nullopt;
  label.remove_prefix(kPrefix.size());
  size_t v = 0;
  const auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), v);
  if (ec != std::errc() || end == label.data() || end == label.data() + label.size() || *end != ':')
    return std::nullopt;
  return v;
}

bool is_folded_block(const json& m) {
  return message_role(m) == "system" && message_content_text(m).starts_with(kFoldedMarker);
}

void erase_positions(MessageList& messages, const std::vector<size_t>& positions) {
  std::vector<size_t> sorted = positions;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

// Folds the unprotected history (and any earlier folded block) becomes one new folded block.
bool fold_history(MessageList& messages, CompactionRecord* record) {
  const std::vector<size_t> keep_list = protected_positions(messages, std::nullopt);
  const std::set<size_t> keep(keep_list.begin(), keep_list.end());
  MessageList kept, folded, handoff_input;
  size_t earlier_blocks = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (is_folded_block(m)) {
      folded.push_back(m);
      ++earlier_blocks;
      const std::string content = message_content_text(m);
      const auto first = content.find('\n');
      const auto second = first == std::string::npos ? std::string::npos : content.find('\n', first + 1);
      if (second != std::string::npos) {
        const std::string_view body = text::trim(std::string_view(content).substr(second + 1));
        if (!body.empty()) handoff_input.push_back(json{{"role", "user"}, {"content", body}});
      }
    } else if (keep.contains(i) || message_role(m) == "system") {
      kept.push_back(m);
    } else {
      folded.push_back(m);
      handoff_input.push_back(m);
    }
  }
  if (folded.empty() || (folded.size() == 1 && earlier_blocks == 1)) return false;

  const std::string summary = compact_to_structured_handoff(handoff_input, 8000);
  const std::string content = fmt::format(
      "{}\nCompaction landed at the active context ceiling; continue seamlessly from the preserved task "
      "state below. "
      "The {} messages it replaced are still on record: if a detail here is not enough, say so and ask for "
      "the "
      "original rather than guessing.\n{}",
      kFoldedMarker, folded.size(), summary);
  if (record) {
    std::set<std::string> prints;
    for (const auto& m : folded) prints.insert(message_fingerprint(m));
    std::vector<MessageKey> keys;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (!prints.contains(message_fingerprint(messages[i]))) continue;
      MessageKey key = message_key(messages, i);
      record_left_out_message(*record, messages[i], key, true);
      keys.push_back(std::move(key));
    }
    add_compaction_marker(*record, FoldedMarker{std::move(keys), content});
  }
  auto at = std::find_if(kept.begin(), kept.end(), [](const json& m) { return message_role(m) != "system"; });
  kept.insert(at, json{{"role", "system"}, {"content", content}});
  messages = std::move(kept);
  return true;
}

}  // namespace

std::string_view section_kind_name(SectionKind kind) { return kKindNames.at(static_cast<size_t>(kind)); }

bool is_protected_kind(SectionKind kind) {
  switch (kind) {
    case SectionKind::SystemInstruction:
    case SectionKind::UserInstruction:
    case SectionKind::TestOutput:
    case SectionKind::RetrievalEvidence:
    case SectionKind::ResearchSource:
    case SectionKind::StableFact:
    case SectionKind::DesignBrief:
    case SectionKind::AppControlState:
      return true;
    default:
      return false;
  }
}

std::vector<ContextSection> message_sections(const MessageList& messages) {
  std::vector<ContextSection> sections;
  for (auto& item : context_items_from_messages(messages)) {
    ContextSection s;
    s.label = std::move(item.name);
    s.text = std::move(item.text);
    s.stable = item.stable;
    s.cacheable = item.cache_prefix;
    s.kind = static_cast<SectionKind>(std::min<uint8_t>(item.kind, static_cast<uint8_t>(SectionKind::Other)));
    s.priority = item.priority;
    s.importance = item.protect_priority;
    sections.push_back(std::move(s));
  }
  return sections;
}

ContextLedger plan_context_sections(std::string_view model, const ContextBudget& budget,
                                    const std::vector<ContextSection>& sections) {
  ContextLedger ledger;
  const uint32_t usable = std::max<uint32_t>(usable_tokens(budget), 1);
  std::vector<uint32_t> tokens;
  tokens.reserve(sections.size());
  uint32_t total = 0;
  for (const auto& s : sections) {
    tokens.push_back(estimate_text_tokens(model, s.text));
    total = saturating_add(total, tokens.back());
  }
  const uint32_t threshold = std::max<uint32_t>(static_cast<uint32_t>(static_cast<float>(usable) * 0.8f), 1);
  auto is_protected = [](const ContextSection& s) {
    return s.priority >= 90 || s.importance >= 90 || is_protected_kind(s.kind);
  };
  uint32_t essential = 0;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (is_protected(sections[i])) essential = saturating_add(essential, tokens[i]);
  }
  uint32_t remaining = usable > essential ? usable - essential : 0;
  if (essential > usable) {
    ledger.warnings.push_back(
        fmt::format("Essential context alone is estimated at {} tokens, above the effective budget of {}.",
                    essential, usable));
  }
  const bool pressure = total > threshold;
  for (size_t i = 0; i < sections.size(); ++i) {
    const ContextSection& s = sections[i];
    const uint32_t t = tokens[i];
    LedgerChunk c;
    c.label = s.label;
    c.index = label_index(s.label).value_or(static_cast<size_t>(-1));
    c.tokens = t;
    c.stable = s.stable;
    c.cacheable = s.cacheable;
    c.kind = s.kind;
    c.priority = s.priority;
    c.importance = s.importance;
    (s.stable ? ledger.stable_tokens : ledger.volatile_tokens) =
        saturating_add(s.stable ? ledger.stable_tokens : ledger.volatile_tokens, t);
    if (s.cacheable) ledger.cacheable_tokens = saturating_add(ledger.cacheable_tokens, t);
    if (is_protected(s)) {
      c.budget_class = BudgetClass::include;
      c.retained_tokens = t;
      c.reason = pressure ? "protected high-priority context" : "within budget";
    } else if (pressure) {
      if (remaining >= t && s.priority >= 55) {
        c.budget_class = BudgetClass::include;
        c.retained_tokens = t;
        c.reason = "fits remaining budget";
        remaining -= t;
      } else if (t < 96 || s.priority < 40) {
        c.budget_class = BudgetClass::drop;
        c.retained_tokens = 0;
        c.reason = "low-priority volatile context under pressure";
        ledger.dropped_tokens = saturating_add(ledger.dropped_tokens, t);
      } else {
        c.budget_class = BudgetClass::summarize;
        c.retained_tokens = std::clamp<uint32_t>(t / 5, 32, 512);
        c.reason = "summarize to preserve signal under pressure";
        ledger.summarized_tokens = saturating_add(ledger.summarized_tokens, t);
      }
    } else {
      c.budget_class = BudgetClass::include;
      c.retained_tokens = t;
      c.reason = "within budget";
    }
    if (c.budget_class == BudgetClass::include)
      ledger.included_tokens = saturating_add(ledger.included_tokens, t);
    ledger.retained_tokens = saturating_add(ledger.retained_tokens, c.retained_tokens);
    c.preview = clip_text_collapsed(s.text, 160);
    c.chunk_id = hash::fnv1a64_hex(fmt::format("{}\n{}\n{}", section_kind_name(s.kind), s.label, s.text));
    ledger.chunks.push_back(std::move(c));
  }
  ledger.total_tokens = total;
  ledger.effective_budget_tokens = usable;
  ledger.over_budget = total > usable;
  if (!ledger.chunks.empty() && ledger.chunks.front().stable && ledger.chunks.front().cacheable) {
    std::string ids;
    for (const auto& c : ledger.chunks) {
      if (!c.stable || !c.cacheable) break;
      ids += c.chunk_id;
      ids += '\n';
    }
    ledger.stable_prefix_hash = hash::fnv1a64_hex(ids);
  }
  return ledger;
}

json context_ledger_report(const ContextLedger& l) {
  size_t include = 0, summarize = 0, drop = 0;
  for (const auto& c : l.chunks) {
    ++(c.budget_class == BudgetClass::include     ? include
       : c.budget_class == BudgetClass::summarize ? summarize
                                                  : drop);
  }
  return {{"total_tokens", l.total_tokens},
          {"retained_tokens", l.retained_tokens},
          {"effective_budget_tokens", l.effective_budget_tokens},
          {"over_budget", l.over_budget},
          {"stable_tokens", l.stable_tokens},
          {"volatile_tokens", l.volatile_tokens},
          {"cacheable_tokens", l.cacheable_tokens},
          {"stable_prefix_hash", l.stable_prefix_hash ? json(*l.stable_prefix_hash) : json(nullptr)},
          {"chunk_count", l.chunks.size()},
          {"include_count", include},
          {"summarize_count", summarize},
          {"drop_count", drop},
          {"warnings", l.warnings}};
}

std::vector<size_t> protected_positions(const MessageList& messages, std::optional<size_t> users) {
  std::set<size_t> out;
  const size_t n = messages.size();
  for (size_t i = 0; i < n; ++i) {
    if (message_role(messages[i]) == "system") out.insert(i);
  }
  for (size_t i = n > 8 ? n - 8 : 0; i < n; ++i) out.insert(i);
  size_t seen = 0;
  for (size_t i = n; i-- > 0;) {
    if (users && seen >= *users) break;
    if (message_role(messages[i]) == "user") {
      out.insert(i);
      ++seen;
    }
  }
  return {out.begin(), out.end()};
}

bool compact_conversation_semantically(std::string_view model, MessageList& messages, ContextBudget& budget,
                                       CompactionRecord* record, const ContextSectionsFn& sections) {
  bool changed = false;
  if (record && !record->markers.empty()) {
    const ReplayOutcome replay = replay_compaction_markers(messages, record->markers);
    changed = replay.applied;
    record->replay_misses = replay.misses;
  }
  budget.prompt_tokens = estimate_prompt_tokens(model, messages);
  const ContextLedger ledger =
      plan_context_sections(model, budget, sections ? sections(messages) : std::vector<ContextSection>{});
  const float ratio = context_usage_ratio(budget);
  if (!ledger.over_budget && ratio < 0.8f) return changed;

  const std::vector<size_t> prot_list = protected_positions(messages, 2);
  const std::set<size_t> prot(prot_list.begin(), prot_list.end());
  // The chunks name positions of the list as planned, so removals are collected and made at the
  // end: removing a tool call's partners on the way would shift the positions of the chunks still
  // to come and drop or digest the wrong messages.
  std::set<size_t> removed;
  for (auto it = ledger.chunks.rbegin(); it != ledger.chunks.rend(); ++it) {
    const LedgerChunk& c = *it;
    if (c.index >= messages.size() || prot.contains(c.index) || removed.contains(c.index)) continue;
    const json& m = messages[c.index];
    const std::string role = message_role(m);
    const bool reply = role == "assistant" || role == "tool";
    if (c.budget_class == BudgetClass::drop && reply) {
      std::vector<size_t> partners;
      for (size_t p : related_tool_messages(messages, c.index)) {
        if (!prot.contains(p) && !removed.contains(p)) partners.push_back(p);
      }
      std::sort(partners.begin(), partners.end(), std::greater<>());
      for (size_t p : partners) {
        if (record) {
          const MessageKey key = message_key(messages, p);
          record_left_out_message(*record, messages[p], key, true);
          add_compaction_marker(*record, DroppedMarker{key});
        }
        removed.insert(p);
      }
    } else if (message_has_text_content(m) &&
               (c.budget_class == BudgetClass::summarize ||
                (c.budget_class == BudgetClass::include && ratio > 0.86f && reply))) {
      const std::string text = message_content_text(m);
      std::string digest = distill_message(role, text);
      if (digest == text) continue;
      if (record) {
        const MessageKey key = message_key(messages, c.index);
        record_left_out_message(*record, m, key, false);
        add_compaction_marker(*record, SummarizedMarker{key, digest});
      }
      messages[c.index]["content"] = std::move(digest);
      changed = true;
    }
  }
  if (!removed.empty()) {
    erase_positions(messages, {removed.begin(), removed.end()});
    changed = true;
  }

  budget.prompt_tokens = estimate_prompt_tokens(model, messages);
  if (context_usage_ratio(budget) > 0.88f && messages.size() >= 10) {
    if (fold_history(messages, record)) changed = true;
  }
  budget.prompt_tokens = estimate_prompt_tokens(model, messages);
  return changed;
}

}  // namespace sivo::context
