#include "chat/context/indexed_recall.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "context/context_items.h"
#include "context/conversation_index.h"
#include "context/token_estimate.h"
#include "core/text.h"

namespace sivo::chat {
namespace {

using json = nlohmann::json;

constexpr size_t kSmallIndexSegments = 8;
constexpr uint32_t kSmallIndexTokens = 8192;
constexpr size_t kFallbackSegments = 8;
constexpr uint8_t kProtectedPriority = 90;
constexpr size_t kExcerptBefore = 120;
constexpr size_t kExcerptAfter = 160;
constexpr size_t kExactScanMinChars = 4;
constexpr uint32_t kMaxMatchedShown = 99;

uint32_t add_sat(uint32_t a, uint64_t b) {
  const uint64_t sum = static_cast<uint64_t>(a) + b;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(sum);
}

// The stored-history position in a segment's "message:{position}:{role}" name.
size_t message_position(const context::ConversationSegment& segment) {
  const std::string_view id = segment.message_id;
  const size_t from = id.find(':');
  const size_t to = from == std::string_view::npos ? from : id.find(':', from + 1);
  size_t value = segment.position;
  if (to != std::string_view::npos) std::from_chars(id.data() + from + 1, id.data() + to, value);
  return value;
}

std::string role_of(const json& message) {
  if (!message.is_object()) return {};
  const auto it = message.find("role");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string content_of(const json& message) {
  if (!message.is_object()) return {};
  const auto it = message.find("content");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Excerpts already taken contain it, or it contains one of them.
bool overlaps(const std::vector<std::string>& taken, const std::string& excerpt) {
  return std::any_of(taken.begin(), taken.end(), [&excerpt](const std::string& have) {
    return have.find(excerpt) != std::string::npos || excerpt.find(have) != std::string::npos;
  });
}

bool index_is_dropped(const context::ConversationIndex& index) {
  return index.segments.size() < kSmallIndexSegments && index.total_tokens < kSmallIndexTokens;
}

struct Ranked {
  context::ConversationIndex index;
  std::set<std::string> terms;
  std::vector<RecallCandidate> candidates;
};

Ranked rank(const std::vector<json>& stored, std::string_view message, std::string_view model) {
  Ranked out;
  out.index = context::build_conversation_index(stored, model);
  if (index_is_dropped(out.index)) return out;
  const context::ConversationIndex& index = out.index;
  out.terms = context::conversation_terms(message);
  const size_t n = std::max<size_t>(index.segments.size(), 1);

  std::vector<uint32_t> points(index.segments.size(), 0);
  std::vector<uint32_t> matched(index.segments.size(), 0);
  std::vector<bool> gained(index.segments.size(), false);
  bool any_match = false;
  for (const std::string& term : out.terms) {
    const auto it = index.term_index.find(term);
    if (it == index.term_index.end()) continue;
    const size_t df = std::max<size_t>(it->second.size(), 1);
    const double idf = std::max(std::log(static_cast<double>(n) / static_cast<double>(df)), 0.0);
    const auto weight = static_cast<uint32_t>(std::floor(8.0 * idf));
    for (const size_t seg : it->second) {
      if (seg >= points.size()) continue;
      points[seg] = add_sat(points[seg], 18ULL + weight);
      matched[seg] = add_sat(matched[seg], 1);
      gained[seg] = true;
      any_match = true;
    }
  }
  if (!any_match) {
    const size_t recent_from =
        index.segments.size() > kFallbackSegments ? index.segments.size() - kFallbackSegments : 0;
    for (size_t i = recent_from; i < index.segments.size(); ++i) {
      points[i] = add_sat(points[i], 6);
      gained[i] = true;
    }
    size_t high = 0;
    for (size_t i = 0; i < index.segments.size() && high < kFallbackSegments; ++i) {
      if (index.segments[i].priority < kProtectedPriority) continue;
      ++high;
      points[i] = add_sat(points[i], 6);
      gained[i] = true;
    }
  }

  const uint64_t span = std::max<size_t>(index.segments.size() - 1, 1);
  for (size_t i = 0; i < index.segments.size(); ++i) {
    if (!gained[i]) continue;
    const context::ConversationSegment& seg = index.segments[i];
    RecallCandidate c;
    c.segment = i;
    c.message = message_position(seg);
    c.matched_terms = matched[i];
    c.protected_context = seg.priority >= kProtectedPriority;
    uint32_t score = points[i];
    score = add_sat(score, static_cast<uint64_t>(seg.position) * 12 / span);
    score = add_sat(score, seg.priority / 4);
    score = add_sat(score, seg.protect_priority / 8);
    for (const std::string& anchor : seg.anchors) {
      const std::optional<std::string> key = context::normalize_context_term(anchor);
      if (key && out.terms.contains(*key)) {
        score = add_sat(score, 24);
        c.anchor_match = true;
      }
    }
    const std::string summary = text::ascii_lower(seg.summary);
    for (const std::string& term : out.terms)
      if (summary.find(term) != std::string::npos) score = add_sat(score, 4);
    if (c.message < stored.size() && role_of(stored[c.message]) == "assistant") score /= 4;
    c.score = score;
    out.candidates.push_back(c);
  }
  std::stable_sort(out.candidates.begin(), out.candidates.end(),
                   [&index](const RecallCandidate& a, const RecallCandidate& b) {
                     if (a.score != b.score) return a.score > b.score;
                     const uint32_t ta = index.segments[a.segment].tokens,
                                    tb = index.segments[b.segment].tokens;
                     if (ta != tb) return ta < tb;
                     return a.message < b.message;
                   });
  return out;
}

std::string reasons_of(const RecallCandidate& c) {
  std::vector<std::string> reasons;
  if (c.matched_terms > 0)
    reasons.push_back(fmt::format("matched {} indexed term(s)", std::min(c.matched_terms, kMaxMatchedShown)));
  if (c.anchor_match) reasons.emplace_back("anchor match");
  if (c.protected_context) reasons.emplace_back("protected high-priority context");
  if (reasons.empty()) reasons.emplace_back("recent/high-signal fallback");
  return fmt::format("{}", fmt::join(reasons, ", "));
}

}  // namespace

std::vector<RecallCandidate> rank_recall_segments(const std::vector<json>& stored, std::string_view message,
                                                  std::string_view model) {
  return rank(stored, message, model).candidates;
}

std::string recall_excerpt(std::string_view content, size_t at, size_t length) {
  if (at > content.size()) return {};
  size_t from = at > kExcerptBefore ? at - kExcerptBefore : 0;
  while (from > 0 && is_continuation_byte(content[from])) --from;
  size_t to = std::min(content.size(), at + length + kExcerptAfter);
  while (to < content.size() && is_continuation_byte(content[to])) ++to;
  return std::string(text::trim(content.substr(from, to - from)));
}

std::optional<std::string> build_indexed_recall_block(const std::vector<json>& stored,
                                                      std::string_view message, std::string_view model) {
  const Ranked ranked = rank(stored, message, model);
  if (ranked.candidates.empty()) return std::nullopt;
  const context::ConversationIndex& index = ranked.index;

  // The choice: the best twelve, by the price of their summary lines.
  std::vector<const RecallCandidate*> chosen;
  uint32_t spent = 0;
  for (size_t i = 0; i < ranked.candidates.size() && i < kRecallCandidates && chosen.size() < kRecallChosen;
       ++i) {
    const RecallCandidate& c = ranked.candidates[i];
    const uint32_t cost =
        add_sat(context::estimate_text_tokens(kRecallCostModel, index.segments[c.segment].summary), 16);
    if (!chosen.empty() && add_sat(spent, cost) > kRecallSummaryTokens) continue;
    spent = add_sat(spent, cost);
    chosen.push_back(&c);
  }
  if (chosen.empty()) return std::nullopt;

  std::vector<std::string> lines;
  lines.emplace_back("[Indexed context recall]");
  lines.push_back(
      fmt::format("Addressable context map: {} segments, ~{} tokens, {} indexed terms. These are high-signal "
                  "pointers into "
                  "the full memory; retrieve exact source text when exact wording matters.",
                  index.segment_count, index.total_tokens, index.indexed_terms));
  std::set<std::string> covered_summaries;
  std::vector<std::string> all_taken;
  for (const RecallCandidate* c : chosen) {
    const context::ConversationSegment& seg = index.segments[c->segment];
    const std::string content = c->message < stored.size() ? content_of(stored[c->message]) : std::string();
    const std::string lower = text::ascii_lower(content);
    std::vector<std::string> excerpts;
    for (const std::string& term : ranked.terms) {
      if (excerpts.size() >= kRecallExcerptsPerSegment) break;
      const size_t at = lower.find(term);
      if (at == std::string::npos) continue;
      std::string excerpt = recall_excerpt(content, at, term.size());
      if (excerpt.empty() || overlaps(excerpts, excerpt)) continue;
      excerpts.push_back(std::move(excerpt));
    }
    all_taken.insert(all_taken.end(), excerpts.begin(), excerpts.end());
    std::string anchors;
    if (!seg.anchors.empty()) anchors = fmt::format(" anchors={}", fmt::join(seg.anchors, ", "));
    std::string match;
    if (!excerpts.empty()) match = fmt::format(" match=\"{}\"", fmt::join(excerpts, " \u2026 "));
    lines.push_back(fmt::format("- {} {} score={} tokens={}..{} reason={}{} :: {}{}", seg.message_id,
                                context::context_kind_name(seg.kind), c->score, seg.tokens_before,
                                seg.tokens_after, reasons_of(*c), anchors, seg.summary, match));
    covered_summaries.insert(text::ascii_lower(seg.summary));
  }

  // The exact scan: words the chosen summaries leave out, in the person's own earlier messages.
  size_t exact = 0;
  for (const std::string& term : ranked.terms) {
    if (exact >= kRecallExactScanExcerpts) break;
    if (term.size() < kExactScanMinChars) continue;
    const bool covered =
        std::any_of(covered_summaries.begin(), covered_summaries.end(),
                    [&term](const std::string& s) { return s.find(term) != std::string::npos; });
    if (covered) continue;
    for (size_t i = 0; i < stored.size() && exact < kRecallExactScanExcerpts; ++i) {
      const std::string role = role_of(stored[i]);
      if (role == "assistant" || role == "system") continue;
      const std::string content = content_of(stored[i]);
      const size_t at = text::ascii_lower(content).find(term);
      if (at == std::string::npos) continue;
      std::string excerpt = recall_excerpt(content, at, term.size());
      if (excerpt.empty() || overlaps(all_taken, excerpt)) continue;
      lines.push_back(fmt::format("- exact-scan message:{} :: \"{}\"", i, excerpt));
      all_taken.push_back(std::move(excerpt));
      ++exact;
    }
  }

  const std::string block = fmt::format("{}", fmt::join(lines, "\n"));
  return text::char_count(block) > kRecallBlockChars ? text::utf8_prefix_chars(block, kRecallBlockChars)
                                                     : block;
}

}  // namespace sivo::chat
