// Structured handoff: line rules, buckets and assembly.
#include "context/structured_handoff.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "context/handoff_filing.h"
#include "context/text_clip.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::context {
namespace {

using nlohmann::json;

constexpr std::string_view kHeader =
    "STRUCTURED HANDOFF - the state of the work, not a story about it. Every line below is still true. "
    "Reproduce the "
    "quoted words and the exact handles character for character, do not re-open what is under DECISIONS, and "
    "do not "
    "retry what is under WHAT WAS TRIED.";
constexpr std::string_view kFooter =
    "Context compacted: older cold filler was folded; preserve this state, continue from the recent tail, "
    "and retrieve "
    "exact sources when exact wording matters.";

constexpr std::array kDurableWords{"remember", "my ", "i am ", "i'm ", "codeword", "design target"};
constexpr std::array kConstraintWords{"must", "never", "don't", "do not", "make sure", "important", "prefer"};
constexpr std::array kCorrectionWords{"wrong",       "incorrect",   "not right",  "not true",
                                      "you said",    "you told me", "c'est faux", "pas vrai",
                                      "pas correct", "falsch",      "equivocado", "sbagliato"};
constexpr std::array kGoalWords{"want", "need", "build", "fix", "research", "test", "design", "control"};
constexpr std::array kDecisionWords{"decided", "decision", "we will", "we'll",   "implemented",
                                    "changed", "patched",  "using",   "selected"};
constexpr std::array kRecommendationWords{
    "i recommend",   "i'd recommend",   "recommended", "the current", "current equivalent", "now available",
    "newer",         "instead of",      "upgrade to",  "replaces",    "supersede",          "go with the",
    "better option", "two generations", "out of date", "outdated"};
constexpr std::array kTaskWords{"currently", "next",   "todo",    "in progress", "working on",
                                "blocked",   "verify", "restart", "screenshot",  "where we are"};
constexpr std::array kCommandWords{"cargo ", "pytest", "playwright", "systemctl",
                                   "curl ",  "bash ",  "nvidia-smi"};
constexpr std::array kEvidenceWords{"test failed", "traceback", "assertion", "passed",
                                    "source:",     "citation",  "arxiv",     "doi:"};

template <size_t N>
bool contains_any(std::string_view hay, const std::array<const char*, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](const char* w) { return hay.find(w) != std::string_view::npos; });
}

bool has_ascii_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// An ordered list of distinct texts (ASCII case-insensitive after trimming).
class Bucket {
 public:
  void push(std::string_view item, size_t cap) {
    const std::string_view t = text::trim(item);
    if (t.empty() || items_.size() >= cap) return;
    const std::string low = text::ascii_lower(t);
    for (const auto& existing : items_) {
      if (text::ascii_lower(text::trim(existing)) == low) return;
    }
    items_.emplace_back(item);
  }
  bool empty() const { return items_.empty(); }
  const std::vector<std::string>& items() const { return items_; }
  std::string joined() const {
    std::string out;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i > 0) out += " | ";
      out += items_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> items_;
};

// A run of ASCII letters, digits, '.', '-' and '_'.
bool is_token_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; }

bool has_identifier_token(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    if (!is_token_char(line[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    size_t upper = 0;
    bool mark = false;
    while (j < line.size() && is_token_char(line[j])) {
      const char c = line[j];
      if (c >= 'A' && c <= 'Z') ++upper;
      if (c == '_' || c == '-' || (c >= '0' && c <= '9')) mark = true;
      ++j;
    }
    if (j - i > 5 && upper >= 2 && mark) return true;
    i = j;
  }
  return false;
}

bool has_dotted_quad(std::string_view line) {
  for (size_t start = 0; start < line.size(); ++start) {
    if (!std::isdigit(static_cast<unsigned char>(line[start]))) continue;
    if (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) continue;
    size_t i = start;
    int parts = 0;
    while (true) {
      const size_t begin = i;
      while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
      if (i == begin) break;
      if (++parts == 4) return true;
      if (i + 1 < line.size() && line[i] == '.' && std::isdigit(static_cast<unsigned char>(line[i + 1]))) {
        ++i;
      } else {
        break;
      }
    }
  }
  return false;
}

std::string_view strip_ends(std::string_view w, std::string_view chars) {
  while (!w.empty() && chars.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && chars.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool has_file_reference(std::string_view line) {
  static constexpr std::array kExts{".rs", ".py", ".js", ".ts", ".tsx", ".html", ".css", ".md", ".json"};
  for (std::string_view word : text::split_whitespace(line)) {
    const std::string w = text::ascii_lower(strip_ends(word, "\"'(),:;[]`{}"));
    if (w.find('/') != std::string::npos) return true;
    if (std::any_of(kExts.begin(), kExts.end(), [&](const char* e) { return ends_with(w, e); })) return true;
  }
  return false;
}

bool is_handle_word(std::string_view w) {
  const size_t chars = text::char_count(w);
  if (chars < 4 || chars > 200) return false;
  if (w.find("://") != std::string_view::npos) return true;
  if (const auto slash = w.find_first_of("/\\"); slash != std::string_view::npos) {
    if (slash != 0 && slash != w.size() - 1) return true;
  }
  if (const auto colon = w.find(':'); colon != std::string_view::npos && colon > 0) {
    const std::string_view port = w.substr(colon + 1);
    if (!port.empty() && port.size() <= 6 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  if (w.find("::") != std::string_view::npos || ends_with(w, "()")) return true;
  if (const auto dot = w.rfind('.'); dot != std::string_view::npos) {
    const std::string_view stem = w.substr(0, dot);
    const std::string_view ext = w.substr(dot + 1);
    const bool stem_ok = text::char_count(stem) >= 2 && std::any_of(stem.begin(), stem.end(), is_ascii_alnum);
    const bool ext_ok = !ext.empty() && ext.size() <= 5 && std::isalpha(static_cast<unsigned char>(ext[0])) &&
                        std::all_of(ext.begin(), ext.end(), is_ascii_alnum);
    if (stem_ok && ext_ok) return true;
  }
  if (w.size() >= 7 && w.size() <= 64 &&
      std::all_of(w.begin(), w.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
      has_ascii_digit(w) &&
      std::any_of(w.begin(), w.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
    return true;
  }
  if (w.size() >= 6 &&
      std::all_of(w.begin(), w.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; })) {
    const auto upper = std::count_if(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (w.find('_') != std::string_view::npos || (upper >= 2 && has_ascii_digit(w))) return true;
  }
  return false;
}

// The message's first non-blank line (the whole text when none), then its keepable lines, each
// clipped to 220 characters and distinct.
std::vector<std::string> candidate_lines(std::string_view content) {
  Bucket lines;
  const auto raw = text::split_lines(content);
  const auto first =
      std::find_if(raw.begin(), raw.end(), [](std::string_view l) { return !text::trim(l).empty(); });
  lines.push(clip_text(first == raw.end() ? content : *first, 220), 14);
  for (std::string_view l : raw) {
    if (is_keepable_line(l)) lines.push(clip_text(l, 220), 14);
  }
  return lines.items();
}

struct Buckets {
  Bucket goals, constraints, corrections, durable, exact, decisions, recommendations, handles, commands,
      evidence, task, recent, pool;
};

void sort_user_line(Buckets& b, const std::string& line) {
  const std::string low = text::ascii_lower(line);
  bool matched = false;
  if (contains_any(low, kDurableWords)) {
    b.durable.push(line, 12);
    matched = true;
  }
  if (text::char_count(line) <= 200 && has_ascii_digit(line)) {
    b.exact.push(line, 12);
    matched = true;
  }
  if (contains_any(low, kConstraintWords)) {
    b.constraints.push(line, 12);
    matched = true;
  }
  if (contains_any(low, kCorrectionWords)) {
    b.corrections.push(line, 10);
    if (contains_any(low, kGoalWords)) b.goals.push(line, 12);
  } else if (contains_any(low, kGoalWords)) {
    b.goals.push(line, 12);
  } else if (!matched && is_keepable_line(line)) {
    b.exact.push(line, 12);
  }
}

void sort_message(Buckets& b, std::string_view role, std::string_view content, bool recent) {
  const std::vector<std::string> lines = candidate_lines(content);
  for (const auto& l : lines) b.pool.push(l, 40);
  if (role == "user") {
    for (const auto& l : lines) sort_user_line(b, l);
  }
  for (const auto& l : lines) {
    const std::string low = text::ascii_lower(l);
    if (contains_any(low, kDecisionWords)) b.decisions.push(l, 14);
    if (contains_any(low, kRecommendationWords)) b.recommendations.push(l, 10);
    if (contains_any(low, kTaskWords)) b.task.push(l, 14);
    if (contains_any(std::string_view(l), kCommandWords)) b.commands.push(l, 14);
  }
  if (contains_any(text::ascii_lower(content), kEvidenceWords)) {
    std::string joined;
    for (const auto& l : lines) {
      if (!contains_any(text::ascii_lower(l), kEvidenceWords)) continue;
      if (!joined.empty()) joined += " | ";
      joined += l;
    }
    b.evidence.push(joined.empty() ? distill_message(role, content) : fmt::format("[{}]: {}", role, joined),
                    12);
  }
  if (role != "user") {
    for (const auto& l : lines) {
      if (!extract_handles(l).empty()) b.evidence.push(fmt::format("[{}]: {}", role, l), 12);
    }
  }
  for (const auto& h : extract_handles(content)) b.handles.push(h, 24);
  if (recent) b.recent.push(fmt::format("[{}] {}", role, distill_message(role, content)), 10);
}

void apply_filed_sections(const HandoffSectionCache* sections, Buckets& b,
                          std::vector<std::string>& unfiled) {
  for (const auto& line : b.pool.items()) {
    switch (sections ? sections->lookup(line) : kHandoffNotFiled) {
      case static_cast<uint8_t>(HandoffSection::goal):
        b.goals.push(line, 14);
        break;
      case static_cast<uint8_t>(HandoffSection::constraint):
        b.constraints.push(line, 14);
        break;
      case static_cast<uint8_t>(HandoffSection::decision):
        b.decisions.push(line, 16);
        break;
      case static_cast<uint8_t>(HandoffSection::handle):
        for (const auto& h : extract_handles(line)) b.handles.push(h, 24);
        break;
      case static_cast<uint8_t>(HandoffSection::attempt):
        b.evidence.push(line, 14);
        break;
      case static_cast<uint8_t>(HandoffSection::next):
        b.task.push(line, 16);
        break;
      default:
        unfiled.push_back(line);
    }
  }
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

size_t joined_chars(const std::vector<std::string>& lines) {
  size_t n = lines.empty() ? 0 : lines.size() - 1;
  for (const auto& l : lines) n += text::char_count(l);
  return n;
}

std::vector<std::string> assemble(const Buckets& b) {
  std::vector<std::string> out{std::string(kHeader)};
  auto section = [&](std::string_view heading, std::vector<std::string> lines) {
    if (lines.empty()) return;
    out.emplace_back(heading);
    for (auto& l : lines) out.push_back(std::move(l));
  };
  auto line_of = [](const Bucket& bucket, std::string_view prefix, std::vector<std::string>& into) {
    if (!bucket.empty()) into.push_back(fmt::format("{}{}", prefix, bucket.joined()));
  };
  std::vector<std::string> goals, constraints, decisions, handles, evidence, next;
  line_of(b.goals, "- Active goals: ", goals);
  for (const auto& c : b.constraints.items()) constraints.push_back(fmt::format("- \"{}\"", c));
  line_of(b.corrections,
          "- USER CORRECTIONS (the user corrected these earlier statements - the corrected version is the "
          "truth, never "
          "repeat the original error): ",
          constraints);
  line_of(b.durable, "- Durable facts to preserve: ", constraints);
  line_of(b.exact,
          "- EXACT DETAILS THE USER STATED - reproduce these verbatim, never round, re-date or re-estimate "
          "them, and if "
          "one is needed but missing here, ask rather than supply a number: ",
          constraints);
  line_of(b.decisions, "- Decisions/changes made: ", decisions);
  line_of(b.recommendations,
          "- Recommendations and updates, OLDEST FIRST - a later line about the same thing REPLACES an "
          "earlier one, and "
          "the last line is the current answer: ",
          decisions);
  line_of(b.handles, "- Exact handles: ", handles);
  line_of(b.commands, "- Commands/checks to remember: ", handles);
  line_of(b.evidence, "- Evidence/test/source notes: ", evidence);
  line_of(b.task, "- Current task/place: ", next);
  line_of(b.recent, "- Recent state: ", next);
  section("## GOALS - what this work is for, in the user's own framing", std::move(goals));
  section(
      "## CONSTRAINTS - the user's own words, quoted. Follow them exactly; never paraphrase or soften one",
      std::move(constraints));
  section("## DECISIONS - already settled and why; do not re-litigate these", std::move(decisions));
  section(
      "## EXACT HANDLES - verbatim paths, line references, ports, identifiers, URLs and hashes. Use them "
      "exactly as "
      "written; never reconstruct one from memory",
      std::move(handles));
  section("## WHAT WAS TRIED AND WHAT HAPPENED - especially the failures; do not walk these dead ends again",
          std::move(evidence));
  section("## NEXT STEPS - where the work stands and what happens next", std::move(next));
  out.emplace_back(kFooter);
  return out;
}

void drop_empty_headings(std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (starts_with(lines[i], "## ") && (i + 1 >= lines.size() || !starts_with(lines[i + 1], "- "))) continue;
    kept.push_back(std::move(lines[i]));
  }
  lines = std::move(kept);
}

}  // namespace

bool is_keepable_line(std::string_view line) {
  const std::string_view t = text::trim(line);
  if (t.empty()) return false;
  if (has_identifier_token(line)) return true;
  if (has_dotted_quad(line)) return true;
  if (text::char_count(line) <= 200 && has_ascii_digit(line)) return true;
  if (has_file_reference(line)) return true;
  return text::char_count(t) <= 120;
}

std::vector<std::string> extract_handles(std::string_view text) {
  Bucket handles;
  for (std::string_view word : text::split_whitespace(text)) {
    std::string_view w = strip_ends(word, "\"!'(),;<>?[]`{}");
    while (!w.empty() && (w.back() == '.' || w.back() == ':')) w.remove_suffix(1);
    if (is_handle_word(w)) handles.push(w, 24);
  }
  return handles.items();
}

std::string distill_message(std::string_view role, std::string_view text) {
  std::vector<std::string> pieces;
  auto add = [&](std::string piece) {
    if (piece.empty() || std::find(pieces.begin(), pieces.end(), piece) != pieces.end()) return;
    pieces.push_back(std::move(piece));
  };
  add(clip_text(text, 120));
  size_t technical = 0;
  for (std::string_view l : text::split_lines(text)) {
    if (technical >= 8) break;
    if (!is_keepable_line(l)) continue;
    ++technical;
    add(clip_text(l, 180));
  }
  if (pieces.empty()) return fmt::format("[{}]:", role);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += pieces[i];
  }
  return fmt::format("[{}]: {}", role, joined);
}

std::string compact_to_structured_handoff(const MessageList& messages, size_t max_chars,
                                          HandoffFiling* filing) {
  Buckets b;
  const size_t recent_from = messages.size() > 8 ? messages.size() - 8 : 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::string role = message_role(m);
    if (role == "system") continue;
    const std::string content = message_content_text(m);
    if (text::trim(content).empty()) continue;
    sort_message(b, role, content, i >= recent_from);
  }
  std::vector<std::string> unfiled;
  apply_filed_sections(filing ? &filing->sections : nullptr, b, unfiled);
  // Lines not filed yet go to the background filing; this handoff never waits for it.
  if (filing) filing->maybe_start(std::move(unfiled));

  std::vector<std::string> lines = assemble(b);
  for (std::string_view prefix :
       {"- Recent state:", "- Commands/checks to remember:", "- Evidence/test/source notes:"}) {
    if (joined_chars(lines) <= max_chars) break;
    std::erase_if(lines, [&](const std::string& l) { return starts_with(l, prefix); });
    drop_empty_headings(lines);
  }
  std::string out = join_lines(lines);
  if (text::char_count(out) > max_chars) out = clip_middle(out, max_chars);
  return out;
}

}  // namespace sivo::context
