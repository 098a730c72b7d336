#include "operator/run/outcome_memory.h"

#include <algorithm>
#include <initializer_list>
#include <system_error>

#include "core/hash.h"
#include "core/log.h"
#include "core/request_context.h"
#include "core/text.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_inbox.h"
#include "operator/run/run_doors.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

std::string collapse_whitespace_truncated(std::string_view text, size_t limit) {
  const std::string collapsed = text::collapse_white_space(text);
  if (text::char_count(collapsed) <= limit) return collapsed;
  return text::utf8_prefix_chars(collapsed, limit) + "...";
}

std::string label_outcome_detail(std::string_view label, std::string_view detail) {
  const std::string trimmed(text::trim(detail));
  const std::string lower = text::ascii_lower(trimmed);
  for (std::string_view cue : {"keep building", "keep repairing", "still converging", "did not converge",
                               "max iteration", "iteration ceiling"}) {
    if (lower.find(cue) != std::string::npos) return trimmed;
  }
  return std::string(label) + ": " + trimmed;
}

std::string error_class_of(std::string_view result) {
  const std::string lower = text::ascii_lower(result);
  struct Class {
    std::string_view cue;
    std::string_view name;
  };
  static constexpr Class kClasses[] = {
      {"timed out", "timeout"},
      {"timeout", "timeout"},
      {"not found", "not found"},
      {"no such file", "not found"},
      {"permission denied", "permission denied"},
      {"refused", "refused"},
      {"syntax", "syntax error"},
      {"parse", "unreadable output"},
      {"not verified", "not verified"},
      {"could not verify", "not verified"},
      {"cancel", "cancelled"},
      {"out of memory", "out of memory"},
  };
  for (const auto& c : kClasses) {
    if (lower.find(c.cue) != std::string::npos) return std::string(c.name);
  }
  return "failed";
}

std::string avoid_lesson_line(std::string_view task, std::string_view action, std::string_view result) {
  return "Avoid repeating " + std::string(action) + " for '" + collapse_whitespace_truncated(task, 96) +
         "' when the result looks like: " + error_class_of(result) +
         ". Re-read the latest state and try a different approach.";
}

std::string provenance_suffix(std::string_view summary) {
  static constexpr std::string_view kSuffix = " [provenance: harness done-label, not independently verified]";
  std::string lower = text::ascii_lower(summary);
  for (std::string_view negative : {"unverified", "not verified", "never verified", "no tests passed",
                                    "0 tests passed", "verification was unavailable", "could not verify"}) {
    if (lower.find(negative) != std::string::npos) return std::string(kSuffix);
  }
  for (size_t at = lower.find("bypass:"); at != std::string::npos; at = lower.find("bypass:"))
    lower.erase(at, 7);
  if (lower.find("pass:") != std::string::npos) return {};
  const std::string full = text::ascii_lower(summary);
  for (std::string_view positive : {"verified", "tests passed", "self-test pass"}) {
    if (full.find(positive) != std::string::npos) return {};
  }
  return std::string(kSuffix);
}

std::string successful_pattern_line(std::string_view task, const std::vector<std::string>& tools,
                                    const std::vector<std::string>& changed_files, uint32_t iterations,
                                    std::string_view summary) {
  std::string files;
  for (size_t i = 0; i < changed_files.size() && i < 6; ++i) files += (i ? ", " : "") + changed_files[i];
  if (files.empty()) files = "no file changes";
  std::string chain;
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0 && tools[i] == tools[i - 1]) continue;
    chain += (chain.empty() ? "" : " -> ") + tools[i];
  }
  return "Successful operator pattern for '" + collapse_whitespace_truncated(task, 96) + "': tool chain [" +
         chain + "], iterations=" + std::to_string(iterations) + ", files=" + files +
         ", summary=" + collapse_whitespace_truncated(summary, 220) + "." + provenance_suffix(summary);
}

std::optional<fs::path> built_preview(const std::vector<std::string>& changed_files) {
  std::error_code ec;
  for (const auto& changed : changed_files) {
    const fs::path path(changed);
    if (path.filename().empty()) continue;
    fs::path page = path;
    page.replace_extension("html");
    if (fs::exists(page, ec)) return page;
    const fs::path shot = path.parent_path() / (path.filename().string() + ".shot.png");
    if (fs::exists(shot, ec)) return shot;
  }
  return std::nullopt;
}

void remember_built_preview(db::Database& db, std::string_view task,
                            const std::vector<std::string>& changed_files) {
  const auto preview = built_preview(changed_files);
  if (!preview) return;
  (void)db::add_memory_inbox_item(
      db, "operator",
      "Built for the user: " + collapse_whitespace_truncated(task, 96) + " (preview attached)",
      preview->string(), std::string("image"));
}

void store_operator_learning(db::Database& db, std::string_view category, std::string_view text,
                             const Clock& clock) {
  store_account_operator_learning(db, kOwnerAccountId, category, text, clock);
}

void store_account_operator_learning(db::Database& db, int64_t account, std::string_view category,
                                     std::string_view text, const Clock& clock,
                                     const std::optional<std::string>& key) {
  const std::string line = redact_for_record(text::trim(text));
  if (text::trim(line).empty()) return;
  // Without a key of its own the key is derived from the line, so each lesson is kept beside the
  // others rather than replacing the one before it.
  auto saved = db::save_memory_entry(db::MemoryAccess{.db = db, .clock = &clock}, account, "operator", key,
                                     line, category, false);
  if (!saved) log::err("[Operator] could not keep a learning line: " + saved.error().message);
}

namespace {

// One procedural insight: its line, and what it is the insight of (the task and the rule of
// practice, whatever the outcome and evidence).
struct ProceduralInsight {
  std::string line;
  std::string about;
};

std::vector<ProceduralInsight> procedural_insights(std::string_view task, std::string_view outcome,
                                                   const std::vector<std::string>& tools,
                                                   size_t files_changed, uint32_t iterations,
                                                   std::string_view summary) {
  const std::string task_lower = text::ascii_lower(task);
  const std::string summary_lower = text::ascii_lower(summary);
  auto any_in = [](const std::string& text, std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words,
                               [&text](std::string_view w) { return text.find(w) != std::string::npos; });
  };
  std::vector<std::string_view> chosen;
  if (any_in(task_lower, {"html", "site", "page", "app"}))
    chosen.push_back(
        "For web artifacts, verify render, asset references, and real control behavior before calling the "
        "artifact done.");
  if (any_in(task_lower, {"button", "form", "toggle", "accordion"}) ||
      any_in(summary_lower, {"dead control"}))
    chosen.push_back(
        "When a task names controls, implement the state transitions and visible DOM feedback at authoring "
        "time; a control that does not change state or DOM is incomplete.");
  if (any_in(task_lower, {"image", "hero", "product", "visual", "asset"}))
    chosen.push_back(
        "For asset-rich pages, plan a small generated asset pack early, wire the manifest paths into the "
        "HTML/CSS, then let the asset-reference gate catch missing files.");
  if (any_in(summary_lower, {"failed", "could not", "incomplete"}) || outcome != "success")
    chosen.push_back(
        "When verification fails, preserve the concrete failure and repair the smallest region or behavior "
        "that produces it; if repair does not converge, report honest incomplete rather than masking with a "
        "generic fallback.");
  if (chosen.empty())
    chosen.push_back(
        "Reuse the verified small-step loop: plan concrete steps, build one step at a time, verify each "
        "result, and keep only changes that pass objective gates.");
  std::string chain;
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0 && tools[i] == tools[i - 1]) continue;
    chain += (chain.empty() ? "" : " -> ") + tools[i];
  }
  if (chain.empty()) chain = "no tools";
  const std::string files = files_changed > 0 ? std::to_string(files_changed) + " file(s)" : "no files";
  const std::string shown_task = collapse_whitespace_truncated(task, 96);
  std::vector<ProceduralInsight> insights;
  for (size_t i = 0; i < chosen.size() && i < 3; ++i)
    insights.push_back({.line = "Operator insight [" + std::string(outcome) + "] for '" + shown_task +
                                "': " + std::string(chosen[i]) + " Evidence: tools=" + chain +
                                ", files=" + files + ", iterations=" + std::to_string(iterations) +
                                ", result=" + collapse_whitespace_truncated(summary, 180) + ".",
                        .about = shown_task + "\n" + std::string(chosen[i])});
  return insights;
}

// The memory key of an insight: the same task and rule of practice give the same key, whatever
// the outcome and evidence.
std::string procedural_insight_key(std::string_view about) {
  return "operator_insight_" + hash::fnv1a64_hex(text::ascii_lower(about));
}

}  // namespace

std::vector<std::string> procedural_lesson_lines(std::string_view task, std::string_view outcome,
                                                 const std::vector<std::string>& tools, size_t files_changed,
                                                 uint32_t iterations, std::string_view summary) {
  std::vector<std::string> lines;
  for (auto& insight : procedural_insights(task, outcome, tools, files_changed, iterations, summary))
    lines.push_back(std::move(insight.line));
  return lines;
}

void derive_procedural_lessons(db::Database& db, const Clock& clock, int64_t account, std::string_view task,
                               std::string_view outcome, const std::vector<std::string>& tools,
                               size_t files_changed, uint32_t iterations, std::string_view summary) {
  const std::string_view category = outcome == "success" ? "solutions" : "lessons";
  // An insight is kept once: the outcome steps of a run and its end give the same rule for the
  // same task, and the later one refreshes the entry with its outcome and evidence.
  for (const auto& insight : procedural_insights(task, outcome, tools, files_changed, iterations, summary))
    store_account_operator_learning(db, account, category, insight.line, clock,
                                    procedural_insight_key(insight.about));
}

}  // namespace sivo::operator_
