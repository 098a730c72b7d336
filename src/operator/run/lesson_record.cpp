#include "operator/run/lesson_record.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <limits>

#include "core/hash.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::operator_ {

namespace {

constexpr std::string_view kGuardPhrases[] = {
    "loop detected",      "guard_kill",        "guard kill",       "blocked_calls_loop",
    "blocked-calls loop", "runaway iteration", "iteration budget", "operator(final status)"};

bool is_letter_or_digit(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

// The code point that ends just before byte `pos`.
char32_t code_point_before(std::string_view text, size_t pos) {
  size_t start = pos;
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0) --start;
  const auto chars = text::decode_chars(text.substr(start, pos - start));
  return chars.empty() ? U'\0' : chars.back().cp;
}

bool starts_literal_after(char32_t cp) {
  if (is_white(cp)) return true;
  return std::u32string_view(U"\"'(,:;=`").find(cp) != std::u32string_view::npos;
}

bool ends_literal_at(char32_t cp) {
  if (is_white(cp)) return true;
  return std::u32string_view(U"\"'),:;<>]}`").find(cp) != std::u32string_view::npos;
}

// Lower-cased pieces of letters and digits.
std::vector<std::string> lesson_pieces(std::string_view text) {
  const std::string lowered = text::to_lower(text);
  std::vector<std::string> pieces;
  std::string current;
  for (const auto& c : text::decode_chars(lowered)) {
    if (is_letter_or_digit(c.cp)) {
      current.append(lowered, c.offset, c.size);
    } else if (!current.empty()) {
      pieces.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator, size_t limit) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Merge of an entry's run facts (wording aside) from a newer entry of the same lesson.
void take_run_facts(SessionLearning& kept, SessionLearning& newer) {
  kept.learned_pattern = std::move(newer.learned_pattern);
  kept.tools_used = std::move(newer.tools_used);
  kept.errors_encountered = std::move(newer.errors_encountered);
  kept.duration_ms = newer.duration_ms;
  kept.timestamp = std::move(newer.timestamp);
  kept.failure_mode = newer.failure_mode;
  kept.tool_count = newer.tool_count;
  if (!newer.success_commands.empty()) kept.success_commands = std::move(newer.success_commands);
  if (kept.conversation_id != newer.conversation_id) kept.user_rating.reset();
  kept.conversation_id = newer.conversation_id;
}

}  // namespace

bool is_guard_kill_text(std::string_view text) {
  const std::string lowered = text::ascii_lower(text::trim(text));
  for (std::string_view phrase : kGuardPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return lowered.starts_with("operator run terminated");
}

bool has_guard_kill_line(std::string_view text) {
  size_t begin = 0;
  while (begin <= text.size()) {
    const size_t end = std::min(text.find('\n', begin), text.size());
    std::string_view line = text.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_guard_kill_text(line)) return true;
    begin = end + 1;
  }
  return false;
}

std::optional<size_t> find_workspace_literal(std::string_view text) {
  std::optional<size_t> best;
  for (std::string_view prefix : {std::string_view("/private/tmp/"), std::string_view("/tmp/")}) {
    size_t from = 0;
    while (from < text.size()) {
      const size_t at = text.find(prefix, from);
      if (at == std::string_view::npos) break;
      if (at == 0 || starts_literal_after(code_point_before(text, at))) {
        if (!best || at < *best) best = at;
        break;
      }
      from = at + 1;
    }
  }
  return best;
}

std::string scrub_workspace_literals(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (std::optional<size_t> at = find_workspace_literal(rest)) {
    out.append(rest.substr(0, *at));
    out += "<workspace>";
    size_t end = rest.size();
    for (const auto& c : text::decode_chars(rest.substr(*at + 1))) {
      if (ends_literal_at(c.cp)) {
        end = *at + 1 + c.offset;
        break;
      }
    }
    rest = rest.substr(end);
  }
  out.append(rest);
  return out;
}

std::string normalize_lesson_words(std::string_view text) {
  return joined(lesson_pieces(text), " ", std::numeric_limits<size_t>::max());
}

std::string lesson_fingerprint(std::string_view text) {
  return fmt::format("lv1_{:016x}", hash::fnv1a64(normalize_lesson_words(scrub_workspace_literals(text))));
}

std::string lesson_key_words(std::string_view text) {
  std::vector<std::string> kept;
  for (auto& piece : lesson_pieces(text)) {
    if (piece.size() > 2) kept.push_back(std::move(piece));
    if (kept.size() == 8) break;
  }
  return joined(kept, " ", 8);
}

std::string task_label(std::string_view text) { return text::utf8_safe_cut_bytes(text, 60); }

void record_lesson(LearningStore& store, SessionLearning entry, uint64_t now_secs) {
  if (has_guard_kill_line(entry.learned_pattern))
    entry.learned_pattern =
        "Avoid treating an operator/runtime guard from '" + task_label(entry.task_description) +
        "' as a project strategy; switch strategy and verify with project-specific checks.";
  entry.learned_pattern = scrub_workspace_literals(entry.learned_pattern);
  if (entry.lesson) entry.lesson = scrub_workspace_literals(*entry.lesson);
  entry.entry_version_id = lesson_fingerprint(entry.learned_pattern);
  if (entry.outcome == "partial" && entry.tool_count == 0 && entry.errors_encountered.empty()) return;
  for (auto& e : store.learnings) {
    if (e.id.empty()) e.id = new_learning_id(store.learnings, now_secs);
    if (e.entry_version_id.empty()) e.entry_version_id = lesson_fingerprint(e.learned_pattern);
  }
  if (const std::string words = normalize_lesson_words(entry.learned_pattern); !words.empty()) {
    for (auto& e : store.learnings) {
      if (e.outcome != entry.outcome ||
          normalize_lesson_words(scrub_workspace_literals(e.learned_pattern)) != words)
        continue;
      e.entry_version_id = entry.entry_version_id;
      take_run_facts(e, entry);
      return;
    }
  }
  if (const std::string key = lesson_key_words(entry.task_description); !key.empty()) {
    for (auto& e : store.learnings) {
      if (e.outcome != entry.outcome || lesson_key_words(e.task_description) != key) continue;
      if (e.entry_version_id != entry.entry_version_id) {
        if (!e.entry_version_id.empty()) e.previous_version_id = e.entry_version_id;
        e.entry_version_id = entry.entry_version_id;
        e.last_outcome_at = 0;
        e.wins = e.losses = e.guard_kills = 0;
        e.credits.clear();
        if (e.status == "promoted")
          log::out(
              "[learning] entry " + e.id +
              " was rewritten under the same task prefix: its promotion is withdrawn until the new wording "
              "is measured");
        e.status.clear();
        e.promoted_by_receipt.reset();
      }
      take_run_facts(e, entry);
      return;
    }
  }
  if (store.learnings.size() >= store.max_entries && !store.learnings.empty()) {
    size_t lowest = 0;
    float lowest_score = lesson_score(store.learnings[0], now_secs);
    for (size_t i = 1; i < store.learnings.size(); ++i) {
      const float s = lesson_score(store.learnings[i], now_secs);
      if (s < lowest_score) {
        lowest = i;
        lowest_score = s;
      }
    }
    if (lowest_score > lesson_score(entry, now_secs)) return;
    store.learnings.erase(store.learnings.begin() + static_cast<std::ptrdiff_t>(lowest));
  }
  if (entry.id.empty() ||
      std::ranges::any_of(store.learnings, [&entry](const SessionLearning& e) { return e.id == entry.id; }))
    entry.id = new_learning_id(store.learnings, now_secs);
  store.learnings.push_back(std::move(entry));
}

void apply_lesson_credit(std::vector<SessionLearning>& entries, std::string_view run_key,
                         const std::vector<std::string>& injected_ids, std::string_view kind,
                         uint64_t now_secs) {
  if (injected_ids.empty()) return;
  const std::string key_prefix(text::trim(run_key));
  size_t made = 0;
  for (auto& e : entries) {
    if (e.id.empty() || std::ranges::find(injected_ids, e.id) == injected_ids.end()) continue;
    const std::string key = key_prefix + "|" + e.entry_version_id;
    if (!key_prefix.empty() &&
        std::ranges::any_of(e.credits, [&key](const LessonCredit& c) { return c.key == key; }))
      continue;
    auto bump = [](uint32_t& n) {
      if (n < std::numeric_limits<uint32_t>::max()) ++n;
    };
    if (kind == "win")
      bump(e.wins);
    else if (kind == "loss")
      bump(e.losses);
    else if (kind == "guard_kill")
      bump(e.guard_kills);
    e.credits.push_back(LessonCredit{.key = key, .revision = 0, .kind = std::string(kind), .at = now_secs});
    while (e.credits.size() > kLessonCreditLimit) e.credits.erase(e.credits.begin());
    e.last_outcome_at = now_secs;
    ++made;
  }
  if (key_prefix.empty() && made > 0)
    log::out(
        fmt::format("[learning] {} outcome facts committed without a run id, so a repeated delivery of this "
                    "run cannot be "
                    "recognised",
                    made));
}

void credit_lesson_outcome(std::vector<SessionLearning>& entries, std::string_view run_key,
                           const std::vector<std::string>& injected_ids, bool succeeded, uint64_t now_secs) {
  apply_lesson_credit(entries, run_key, injected_ids, succeeded ? "win" : "loss", now_secs);
  for (auto& e : entries) {
    if (e.id.empty() || std::ranges::find(injected_ids, e.id) == injected_ids.end()) continue;
    if (e.status.empty() && e.wins == 0 && e.losses >= 4) e.status = "retired";
  }
}

void credit_guard_kill(std::vector<SessionLearning>& entries, std::string_view run_key,
                       const std::vector<std::string>& injected_ids, uint64_t now_secs) {
  apply_lesson_credit(entries, run_key, injected_ids, "guard_kill", now_secs);
}

std::optional<FailureMode> classify_failure(const std::vector<std::string>& errors) {
  const std::string text = text::to_lower(joined(errors, " ", std::numeric_limits<size_t>::max()));
  struct Class {
    FailureMode mode;
    std::vector<std::string_view> phrases;
  };
  static const Class kClasses[] = {
      {FailureMode::auth, {"auth", "unauthorized", "permission denied", " 401 ", " 403 ", "forbidden"}},
      {FailureMode::network,
       {"connection refused", "timed out", "timeout", "network error", "no route to host",
        "name or service not known", "failed to connect"}},
      {FailureMode::logic,
       {"not found", "no such file", "cannot find", "does not exist", "could not find", "missing field",
        "unknown key"}},
      {FailureMode::tool, {"command failed", "error running", "tool error", "exit code", "exit status"}},
  };
  for (const auto& c : kClasses) {
    for (std::string_view phrase : c.phrases) {
      if (text.find(phrase) != std::string::npos) return c.mode;
    }
  }
  return FailureMode::unknown;
}

std::optional<std::string> first_usable_error_line(std::string_view text) {
  for (std::string_view line : text::split_lines(text)) {
    const std::string_view t = text::trim(line);
    if (!t.empty() && !is_guard_kill_text(t)) return std::string(t);
  }
  return std::nullopt;
}

SessionLearning distill_lesson(std::string_view task, std::string_view outcome,
                               const std::vector<std::string>& tools, const std::vector<std::string>& errors,
                               uint64_t now_secs) {
  const std::string label = task_label(task);
  SessionLearning e;
  if (outcome == "failure") e.failure_mode = classify_failure(errors);
  std::vector<std::string> distinct;
  for (const auto& t : tools) {
    if (std::ranges::find(distinct, t) == distinct.end()) distinct.push_back(t);
  }
  if (outcome == "success") {
    e.learned_pattern = tools.empty() ? "Task type '" + label + "' completed without tools"
                                      : fmt::format("For '{}' tasks, use tool chain: {} ({} calls)", label,
                                                    joined(distinct, " -> ", distinct.size()), tools.size());
    e.lesson =
        "Task '" + std::string(task) + "' succeeded using tools: " + joined(tools, ", ", tools.size()) + ".";
  } else if (outcome == "failure") {
    const std::string prefix = "[" + std::string(failure_mode_name(*e.failure_mode)) + "] ";
    if (errors.empty()) {
      e.learned_pattern = prefix + "Avoid: '" + label + "' failed with no specific error captured";
    } else {
      std::optional<std::string> line;
      for (const auto& error : errors) {
        if ((line = first_usable_error_line(error))) break;
      }
      if (line) {
        const std::string cut = text::utf8_safe_cut_bytes(scrub_workspace_literals(*line), 400);
        const std::string more =
            errors.size() == 1 ? "" : fmt::format(" (+{} more errors)", errors.size() - 1);
        e.learned_pattern =
            prefix + "Avoid: '" + label + "' fails when: " + cut + more + " \u2014 try different approach.";
      } else {
        e.learned_pattern =
            prefix + "Avoid: '" + label +
            "' hit an operator/runtime guard; switch strategy and verify with project-specific checks.";
      }
      e.lesson = "Task '" + std::string(task) + "' failed. Errors: " + joined(errors, "; ", errors.size()) +
                 ". Avoid repeating.";
    }
  } else if (!tools.empty() || !errors.empty()) {
    e.learned_pattern = "Task '" + label + "' partially done. Tools used: [" + joined(tools, ", ", 5) +
                        "]. Errors: [" + joined(errors, "; ", 3) + "]";
  } else {
    e.learned_pattern = "Task '" + label + "' had partial outcome (no tool calls captured)";
  }
  e.task_description = std::string(task);
  e.outcome = std::string(outcome);
  e.tools_used = tools;
  e.errors_encountered = errors;
  e.timestamp = std::to_string(now_secs);
  e.tool_count = static_cast<uint8_t>(std::min<size_t>(distinct.size(), 255));
  e.id = new_learning_id({}, now_secs);
  return e;
}

bool is_guard_kill_outcome(std::string_view outcome, const std::optional<std::string>& guard_kill_reason) {
  if (!guard_kill_reason) return false;
  if (outcome == "failure") return true;
  if (outcome != "success") return false;
  return *guard_kill_reason == "blocked_calls_loop_exit_non_code" ||
         *guard_kill_reason == "stall_empty_responses_done_exit";
}

std::string_view outcome_label(std::string_view final_status) {
  if (final_status == "done") return "success";
  // A run that failed or ran out of time failed: the lessons given to it are debited, not spared.
  if (final_status == "error" || final_status == "failed" || final_status == "timeout") return "failure";
  return "partial";
}

void record_run_lesson_into(LearningStore& store, const RunLessonFacts& facts, uint64_t now_secs) {
  const std::string_view label = outcome_label(facts.final_status);
  SessionLearning entry = distill_lesson(facts.task, label, facts.tools, facts.errors, now_secs);
  entry.conversation_id = facts.conversation_id;
  if (facts.duration_ms) entry.duration_ms = *facts.duration_ms;
  entry.success_commands = facts.success_commands;
  entry.guard_kill_reason = facts.guard_kill_reason;
  const bool guard_kill = is_guard_kill_outcome(label, facts.guard_kill_reason);
  record_lesson(store, std::move(entry), now_secs);
  if (label == "partial") return;
  if (guard_kill)
    credit_guard_kill(store.learnings, facts.run_key, facts.injected_ids, now_secs);
  else
    credit_lesson_outcome(store.learnings, facts.run_key, facts.injected_ids, label == "success", now_secs);
}

}  // namespace sivo::operator_
