#include "operator/execute/convergence.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "core/text.h"
#include "core/whole_file.h"
#include "operator/kernel/file_change.h"
#include "operator/pipeline_steps/project_tests.h"

namespace sivo::operator_::execute {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool ends_with_any(const std::string& path, std::initializer_list<std::string_view> endings) {
  return std::ranges::any_of(endings, [&](std::string_view e) { return path.ends_with(e); });
}

// The words of a lower-cased text, split at blanks.
std::vector<std::string> words_after(std::string_view text, size_t from) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text.substr(std::min(from, text.size())))};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool positive_number(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return false;
  const json& v = args[key];
  if (v.is_number_integer()) return v.get<int64_t>() >= 1;
  if (v.is_number_float()) return v.get<double>() >= 1;
  return false;
}

}  // namespace

TurnModes convergence_turn_modes(const ConvergenceState& state, const VerificationView& view) {
  TurnModes m;
  if (!view.code_task) return m;
  m.mutation_only = !state.focused.evidence.empty() && view.read_only_streak >= 8 && !view.saw_mutation;
  m.repair_only = view.saw_mutation && state.unverified_read_only >= 2 && !view.verified_after_mutation &&
                  !view.verification_unavailable;
  m.tested_after_last_change = state.tested_at_mutations && *state.tested_at_mutations == view.mutations;
  m.post_verification_repair = m.repair_only && m.tested_after_last_change;
  m.semantic_review = view.verification_unavailable;
  return m;
}

void count_unverified_read_only(ConvergenceState& state, const VerificationView& view,
                                bool read_only_iteration) {
  if (!view.code_task) return;
  if (view.saw_mutation && !view.verified_after_mutation && read_only_iteration) {
    if (state.unverified_read_only < UINT32_MAX) ++state.unverified_read_only;
  } else if (view.verified_after_mutation) {
    state.unverified_read_only = 0;
  }
}

bool note_change_landed(ConvergenceState& state, uint64_t mutations) {
  state.unverified_read_only = 0;
  state.last_test_output.clear();
  state.test_environment_unavailable = false;
  return state.unavailable_since && *state.unavailable_since < mutations;
}

void note_test_run(ConvergenceState& state, bool after_change, uint64_t mutations, std::string_view output,
                   bool environment_unavailable) {
  // Only a run after a change tells of the change's verification.
  if (!after_change) return;
  state.test_environment_unavailable = environment_unavailable;
  if (environment_unavailable) state.unavailable_since = mutations;
  state.tested_at_mutations = mutations;
  state.last_test_output = text::truncate_chars_marked(output, 12000);
}

bool is_focused_read(std::string_view tool, const json& args) {
  return tool == "read_file" && positive_number(args, "offset") && positive_number(args, "limit");
}

void note_focused_read(ConvergenceState& state, std::string_view path, std::string_view result,
                       bool before_first_change, std::optional<std::string> whole_file) {
  if (before_first_change) {
    if (whole_file) {
      state.focused.baseline_path = std::string(path);
      state.focused.baseline_content = std::move(whole_file);
    } else {
      state.focused.baseline_path.reset();
      state.focused.baseline_content.reset();
    }
  }
  state.focused.path = std::string(path);
  state.focused.evidence = text::truncate_chars_marked(result, 10000);
}

FindsProjectTests finds_unvetoed_project_tests(fs::path worktree) {
  return [worktree = std::move(worktree)](const std::string& file) {
    fs::path path(file);
    if (path.is_relative()) path = worktree / path;
    const auto found =
        pipeline_steps::discover_project_tests(path.parent_path(), pipeline_steps::collect_file_extensions({file}));
    return found && !found->vetoed;
  };
}

std::string select_rust_convergence_command(std::string_view request, const std::vector<std::string>& changed,
                                            bool baseline_passing, const FindsProjectTests& finds_tests) {
  const std::string lower = text::ascii_lower(request);
  if (const size_t at = lower.find("cargo test --lib"); at != std::string::npos) {
    for (const auto& word : words_after(lower, at + std::string_view("cargo test --lib").size())) {
      if (word.starts_with("-") || word == "cargo") continue;
      std::string filter;
      for (const char c : word) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') break;
        filter += c;
      }
      if (!filter.empty()) return "cargo test --lib " + filter;
      break;
    }
    return "cargo test --lib";
  }
  if (lower.find("cargo check") != std::string::npos) return "cargo check";
  if (lower.find("cargo test") != std::string::npos) return "cargo test --lib";
  if (lower.find("test") != std::string::npos) {
    for (const auto& file : changed)
      if (const std::string stem = fs::path(file).stem().string(); !stem.empty())
        return "cargo test --lib " + stem;
    return "cargo check";
  }
  if (baseline_passing && finds_tests)
    for (const auto& file : changed)
      if (finds_tests(file)) return "cargo test --lib --no-fail-fast";
  return "cargo check";
}

std::optional<std::string> convergence_test_command(const std::vector<std::string>& changed,
                                                    std::string_view request, const fs::path& worktree,
                                                    const std::string& pytest_command, bool baseline_passing,
                                                    const FindsProjectTests& finds_tests) {
  if (std::ranges::any_of(changed, [](const std::string& f) { return f.ends_with(".py"); }))
    return pytest_command;
  if (std::ranges::any_of(changed, [](const std::string& f) { return f.ends_with(".rs"); }))
    return select_rust_convergence_command(request, changed, baseline_passing, finds_tests);
  for (const auto& file : changed) {
    if (!ends_with_any(file, {".js", ".mjs", ".cjs", ".ts", ".tsx"})) continue;
    fs::path path(file);
    if (path.is_relative()) path = worktree / path;
    const auto manifest = read_whole_file(path.parent_path() / "package.json");
    if (manifest && manifest->find("\"test\"") != std::string::npos &&
        manifest->find("no test specified") == std::string::npos)
      return std::string("npm test");
    std::error_code ec;
    const fs::path shown = fs::path(file).is_absolute() ? fs::relative(file, worktree, ec) : fs::path(file);
    return "node --check " + (ec || shown.empty() ? file : shown.generic_string());
  }
  if (std::ranges::any_of(changed, [](const std::string& f) { return f.ends_with(".go"); }))
    return std::string("go test ./...");
  return std::nullopt;
}

std::string mutation_turn_message(uint32_t read_only_streak, const FocusedSource& focused) {
  return fmt::format(
      "MUTATION TURN: {} inspection turns have produced no source change. You already have the focused "
      "source evidence needed for the task. Inspection tools are intentionally unavailable for this one "
      "recovery turn. Make the smallest direct source edit now with edit_file or apply_patch (write_file "
      "only "
      "if a new file is truly required). Do not summarize and do not claim completion.\n\nFocused path: "
      "{}\n\nFocused source evidence:\n{}",
      read_only_streak, focused.path, focused.evidence);
}

std::string repair_turn_message(bool environment_unavailable, const FocusedSource& focused,
                                std::string_view test_evidence) {
  const std::string_view lead =
      environment_unavailable
          ? "The behavioral test did NOT reach the project because this host is missing an "
            "external/historical "
            "dependency. That is verifier infrastructure, not a request to modernize dependencies. Do NOT "
            "edit "
            "test files, vendored packages, compatibility shims, configuration, or dependencies. "
            "Semantically "
            "review only the ORIGINAL requested bug in the focused source file. Trace state across loop "
            "iterations: reject any rename/alias/copy change that leaves the same value flowing through the "
            "loop. A valid correction must leave the focused source different from its original baseline. If "
            "each loop starts from copied state, persist the updated state used for the just-completed "
            "operation so the next iteration cannot copy the original again."
          : "The behavioral test reached the project and did not pass. Fix the original implementation "
            "failure "
            "shown by that evidence.";
  return fmt::format(
      "POST-VERIFICATION REPAIR TURN: {}\n\nCorrect the implementation now with edit_file or apply_patch. Do "
      "not inspect, do not run another command, and do not touch any path except the focused source path "
      "below.\n\nLatest focused path: {}\n\nLatest focused source evidence:\n{}\n\nBehavioral verification "
      "evidence:\n{}",
      lead, focused.path, focused.evidence, test_evidence);
}

std::string semantic_review_diff(const FocusedSource& focused, const std::optional<std::string>& current,
                                 std::string_view read_error) {
  if (!focused.baseline_path)
    return "No original baseline was captured. Current focused evidence:\n" +
           text::truncate_chars_marked(focused.evidence, 12000);
  if (*focused.baseline_path != focused.path)
    return "The focused baseline path no longer matches the current target.";
  if (!current) return fmt::format("Could not read the focused source for semantic review: {}", read_error);
  return text::truncate_chars_marked(
      kernel::file_change_diff(focused.path, focused.baseline_content.value_or(""), *current), 14000);
}

std::string semantic_review_message(uint32_t attempt, const std::optional<std::string>& sanity_findings,
                                    std::string_view focused_path, std::string_view diff) {
  const std::string gate =
      sanity_findings ? "OBJECTIVE SOURCE SANITY GATE: BLOCKED until corrected: " + *sanity_findings
                      : "Objective source sanity gate found no new high-confidence ordering or identifier "
                        "regression.";
  return fmt::format(
      "UNVERIFIED SEMANTIC REVIEW {}/{}: the project verifier could not run because this host lacks required "
      "infrastructure. Review ONLY the focused before/after patch against the ORIGINAL task before accepting "
      "it. Trace every changed value through its next use, return, send, and the next loop iteration. A "
      "computed replacement that is never assigned, persisted, returned, or sent is dead and does not fix "
      "the "
      "task. For stateful loops, confirm the updated state is what the next iteration copies.\n\n{}\n\nIf "
      "the "
      "objective gate is BLOCKED, you MUST correct every finding with edit_file or apply_patch; "
      "task_complete "
      "will be rejected while a finding remains. If no finding remains but you see another concrete semantic "
      "defect, correct it on the focused path only. Otherwise call task_complete and explicitly say project "
      "verification was unavailable; never claim tests passed. Do not inspect, run commands, edit "
      "dependencies/tests, or touch another path.\n\nFocused path: {}\n\nExact original-to-current diff:\n{}",
      attempt, kMaxSemanticReviews, gate, focused_path, diff);
}

std::string semantic_review_gave_up_text() {
  return fmt::format(
      "The implementation changed, but target-scoped semantic review did not converge after {} attempts "
      "while "
      "the project verifier was unavailable. Stopping without claiming the task is correct.",
      kMaxSemanticReviews);
}

json narrow_turn_tools(const json& tools, const TurnModes& modes) {
  std::set<std::string> keep;
  if (modes.mutation_only)
    keep = {"write_file", "edit_file", "replace_lines", "insert_after_line", "delete_lines", "apply_patch"};
  else if (modes.repair_only)
    keep = {"edit_file", "replace_lines", "insert_after_line", "delete_lines", "apply_patch"};
  else if (modes.semantic_review)
    keep = {"edit_file",    "replace_lines", "insert_after_line",
            "delete_lines", "apply_patch",   "task_complete"};
  else
    return tools;
  json out = json::array();
  for (const auto& tool : tools) {
    const json::json_pointer name("/function/name");
    if (tool.contains(name) && tool.at(name).is_string() && keep.contains(tool.at(name).get<std::string>()))
      out.push_back(tool);
  }
  return out;
}

}  // namespace sivo::operator_::execute
