#include "operator/run_gates/loop_guards.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::run_gates {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 8> kWriteTools = {"replace_lines", "insert_after_line", "delete_lines",
                                                         "str_replace",   "edit_file",         "write_file",
                                                         "multi_edit",    "apply_patch"};

bool is_shell_tool_name(std::string_view tool) {
  return tool == "bash" || tool == "run_command" || tool == "shell";
}

std::string command_of(const json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("command");
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint32_t saturating_add(uint32_t value) {
  return value == std::numeric_limits<uint32_t>::max() ? value : value + 1;
}

}  // namespace

bool is_verification_command(std::string_view command) {
  const std::string c = text::ascii_lower(command);
  for (auto form : {"cargo check", "cargo test", "cargo build", "pytest", "py.test", "npm test",
                    "npm run test", "pnpm test", "yarn test", "node --test", "node --check", "go test"})
    if (text::contains(c, form)) return true;
  if (text::contains(c, "python") && text::contains(c, "unittest")) return true;
  const std::string trimmed(text::trim(c));
  if (text::contains(trimmed, "&&") || text::contains(trimmed, "|") || text::contains(trimmed, ";"))
    return false;
  const std::vector<std::string_view> words = blank_separated_words(trimmed);
  if (words.size() != 2) return false;
  const bool runner = words[0] == "python" || words[0] == "python3" || words[0] == "node";
  return runner && (words[1].ends_with(".py") || words[1].ends_with(".js") || words[1].ends_with(".mjs"));
}

uint64_t repeat_fingerprint(std::string_view tool, const json& args, uint64_t mutation_count) {
  std::string key(tool);
  key += '\x1f';
  if (is_shell_tool_name(tool)) {
    const bool text = args.is_object() && args.contains("command") && args["command"].is_string();
    const std::string command = text ? std::string(text::trim(command_of(args))) : dump_json(args);
    key += command;
    // A test or build run after an edit checks new code: it is not the same call as before.
    if (text && is_verification_command(command)) key += "\x1fmutations=" + std::to_string(mutation_count);
  } else if (args.is_object()) {
    json kept = args;
    for (const char* volatile_key : {"_i", "timeout_sec", "timeout"}) kept.erase(volatile_key);
    key += dump_json(kept);
  } else {
    key += dump_json(args);
  }
  return hash::fnv1a64(key);
}

GuardScreen repeat_screen(std::string_view tool, uint32_t count) {
  GuardScreen out;
  if (count >= 5) {
    out.verdict = GuardVerdict::block;
    out.counts_as_blocked = true;
    out.result_lines.push_back(
        fmt::format("[{}] BLOCKED: You've called this with identical arguments {}+ times. Try a completely "
                    "different approach "
                    "or move to the next step.",
                    tool, 5));
    out.run_notes.push_back(fmt::format("Loop detected: {} called {}+ times", tool, 5));
  } else if (count >= 3) {
    out.verdict = GuardVerdict::warn;
    out.result_lines.push_back(fmt::format(
        "[{}] WARNING: You're repeating this call ({}+ times). Try a different approach.", tool, 3));
  }
  return out;
}

GuardScreen LoopGuard::screen(std::string_view tool, const json& args, uint32_t iteration,
                              uint64_t mutation_count) {
  const bool build_or_test = tool == "bash" && is_verification_command(command_of(args));
  std::string fingerprint = std::string(tool) + ":" + dump_json(args);
  if (build_or_test) fingerprint += "#mutations=" + std::to_string(mutation_count);
  const uint32_t total = counts_[fingerprint] = saturating_add(counts_[fingerprint]);
  if (last_ && *last_ == fingerprint) {
    consecutive_ = saturating_add(consecutive_);
  } else {
    last_ = fingerprint;
    consecutive_ = 1;
  }
  GuardScreen out;
  if (consecutive_ >= 3 && !build_or_test) {
    out.verdict = GuardVerdict::block;
    out.result_lines.push_back(fmt::format(
        "[dedup] Repeated call to {} detected (≥3 times). You already ran this — try a different approach.",
        tool));
    out.run_notes.push_back(
        fmt::format("Dedup guard: {} called 3+ times with same args {}", tool,
                    text::utf8_prefix_chars(text::collapse_white_space(dump_json(args)), 180)));
    out.event = json{{"type", "tool_result"},
                     {"tool", std::string(tool)},
                     {"result", "[dedup] Repeated call blocked"},
                     {"phase", "execute"},
                     {"iteration", iteration}};
    return out;
  }
  if (total >= 6) {
    out.verdict = GuardVerdict::block;
    out.result_lines.push_back(fmt::format(
        "[loop-guard] You have already run this exact {} call {} times in this run and it is not producing "
        "progress — it is BLOCKED. Choose a fundamentally different route (different tool/surface, read the "
        "relevant file directly, or a script/CLI). If nothing works, STOP and report exactly what is "
        "blocking you.",
        tool, total));
    out.run_notes.push_back(
        fmt::format("Loop guard: {} fingerprint repeated {}x non-consecutively (blocked)", tool, total));
    out.event = json{{"type", "tool_result"},
                     {"tool", std::string(tool)},
                     {"result", "[loop-guard] Repeated-fingerprint call blocked"},
                     {"phase", "execute"},
                     {"iteration", iteration}};
    return out;
  }
  if (total >= 3 && warned_.insert(fingerprint).second) {
    out.verdict = GuardVerdict::warn;
    out.result_lines.push_back(fmt::format(
        "[loop-guard] WARNING: you have already run this exact {} call {} times and it is not working. "
        "Do NOT run it again — switch to a different approach now.",
        tool, total));
  }
  return out;
}

GuardScreen circuit_breaker(std::string_view tool,
                            const std::map<std::string, uint32_t>& consecutive_failures,
                            const std::vector<std::string>& role_write_tools) {
  auto broken = [&](std::string_view name) {
    auto it = consecutive_failures.find(std::string(name));
    return it != consecutive_failures.end() && it->second >= 5;
  };
  GuardScreen out;
  if (!broken(tool)) return out;
  std::vector<std::string> alternatives;
  for (auto name : kWriteTools) {
    if (name == tool || broken(name)) continue;
    if (std::ranges::find(role_write_tools, name) == role_write_tools.end()) continue;
    alternatives.emplace_back(name);
  }
  const bool write_tool = std::ranges::find(kWriteTools, tool) != kWriteTools.end();
  if (write_tool && alternatives.empty()) {
    out.verdict = GuardVerdict::warn;
    out.result_lines.push_back(fmt::format(
        "[{}] LAST WRITE PATH: this tool has failed 5+ times in a row and it is the ONLY file-write tool you "
        "have "
        "— nothing is blocked, but repeating the same arguments cannot work. Your previous error returned "
        "the "
        "file's real content: copy the anchor text out of it byte-for-byte (exact indentation, exact line "
        "endings) "
        "instead of retyping it from memory. If that text is not in the file, your anchor is wrong — pick a "
        "shorter anchor you can see verbatim in the returned content.",
        tool));
    return out;
  }
  std::string joined;
  for (const auto& a : alternatives) joined += (joined.empty() ? "" : ", ") + a;
  out.verdict = GuardVerdict::block;
  out.result_lines.push_back(fmt::format(
      "[{}] BLOCKED: This tool has failed 5+ consecutive times. Use a different tool or approach.{}", tool,
      alternatives.empty() ? std::string() : " Tools that still work for this: " + joined + "."));
  return out;
}

uint32_t blocked_call_limit(uint32_t stall_budget) { return std::min<uint32_t>(stall_budget, 20); }

BlockedCallDecision blocked_call_check(uint32_t blocked, uint32_t limit, uint32_t iteration,
                                       const std::vector<std::string>& missing_outputs, bool code_task,
                                       bool mutated_files) {
  BlockedCallDecision out;
  if (blocked < limit) return out;
  if (!missing_outputs.empty()) {
    std::string names;
    for (size_t i = 0; i < missing_outputs.size() && i < 10; ++i)
      names += (i ? ", " : "") + missing_outputs[i];
    out.end = BlockedCallEnd::failed;
    out.stall_reason = "blocked_calls_missing_outputs";
    if (code_task)
      out.log_line = fmt::format("[CodeTaskEnd] iter={} reason=blocked_missing_outputs total_blocks={}",
                                 iteration, blocked);
    out.text = fmt::format(
        "Stuck: {} tool calls were blocked (repeating rejected actions) and these required files were never "
        "created: {}. The work so far is preserved; this needs a different strategy or your input.",
        blocked, names);
    return out;
  }
  if (code_task) {
    if (mutated_files) {
      out.end = BlockedCallEnd::ask_ship_gate;
      return out;
    }
    return blocked_calls_without_ship_gate(blocked, iteration);
  }
  out.end = BlockedCallEnd::completed;
  out.stall_reason = "blocked_calls_loop_exit_non_code";
  out.text = fmt::format(
      "Operator exited early: {} blocked tool calls with no progress. Loop detected — the model is repeating "
      "calls that are being rejected. Task may need a different approach or more context.",
      blocked);
  return out;
}

BlockedCallDecision blocked_calls_without_ship_gate(uint32_t blocked, uint32_t iteration) {
  BlockedCallDecision out;
  out.end = BlockedCallEnd::failed;
  out.stall_reason = "blocked_calls_loop_exit";
  out.log_line =
      fmt::format("[CodeTaskEnd] iter={} reason=blocked_calls total_blocks={}", iteration, blocked);
  out.text = fmt::format(
      "Code task incomplete: {} blocked tool calls. The work so far is preserved; continue with a different "
      "strategy.",
      blocked);
  return out;
}

MutationProgressStep MutationProgressGuard::step(const MutationProgressInputs& in) {
  MutationProgressStep out;
  const bool read_only = in.calls > 0 && in.all_read_only;
  if (!in.applies) {
    if (!read_only || !in.touched_files_empty) streak_ = 0;
    return out;
  }
  if (!read_only || !in.touched_files_empty) {
    streak_ = 0;
    return out;
  }
  streak_ = saturating_add(streak_);
  auto announce = [&](const std::string& text, std::string note) {
    out.log_lines.push_back(fmt::format("[OperatorMutationGuard] iteration {}: {}", in.iteration,
                                        text::utf8_prefix_chars(text, 500)));
    out.events.push_back(
        json{{"type", "op_thinking"}, {"label", text}, {"phase", "execute"}, {"iteration", in.iteration}});
    out.run_notes.push_back(std::move(note));
  };
  if (streak_ >= 3 && in.own_source) {
    std::string nudge;
    if (in.aims_at_own_checkout) {
      nudge = fmt::format(
          "MUTATION PROGRESS REQUIRED: this task asks for implementation, but after {} execute iterations "
          "there "
          "are still zero file changes and only read-only work. Choose the smallest safe Sivo-native change "
          "now. "
          "Use one of these verified edit targets if applicable:\n{}\nCall write_file, edit_file, "
          "apply_patch, or a "
          "clearly mutating bash command now. Do not fetch/list/read again unless you name the exact file "
          "needed "
          "for that edit. If a real external blocker prevents edits, call ask_user once with the blocker and "
          "the "
          "exact decision needed.",
          streak_, in.source_map_block);
    } else {
      nudge = fmt::format(
          "MUTATION PROGRESS REQUIRED: this task asks for implementation, but after {} execute iterations "
          "there "
          "are still zero file changes and only read-only work. {} If a real external blocker prevents "
          "edits, call "
          "ask_user once with the blocker and the exact decision needed.",
          streak_,
          "Choose the smallest safe code or file change now. Call write_file, edit_file, apply_patch, or a "
          "clearly "
          "mutating bash command. Do not keep researching without a concrete edit target.");
    }
    announce(nudge,
             fmt::format("Mutation progress guard nudged after {} read-only iterations without file changes",
                         streak_));
    out.pending_text = nudge;
  }
  if (streak_ >= 6) {
    const std::string escalation = fmt::format(
        "MUTATION PROGRESS ESCALATION: after {} read-only execute iterations, no workspace source file was "
        "created "
        "or changed. Stop broad research and make the smallest safe direct edit now: choose the concrete "
        "source "
        "file supported by the evidence and call write_file, edit_file, apply_patch, or a clearly mutating "
        "command "
        "before any more read-only work.\n\nLast evidence:\n{}",
        streak_, in.last_evidence);
    announce(escalation, "Mutation progress guard escalated after repeated read-only execute iterations.");
  }
  return out;
}

}  // namespace sivo::operator_::run_gates
