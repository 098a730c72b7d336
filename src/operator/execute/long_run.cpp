#include "operator/execute/long_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "context/local_window.h"
#include "context/text_clip.h"
#include "core/env_table.h"
#include "core/log.h"
#include "core/pause_for.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/run_gates/chat_priority.h"
#include "operator/text/small_text.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_::execute {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

uint32_t saturating_add(uint32_t value) { return value == UINT32_MAX ? value : value + 1; }

int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void send(PausePorts& ports, json event) { ports.emit(std::move(event)); }

}  // namespace

bool PausePorts::should_yield() { return false; }
void PausePorts::emit(json) {}
void PausePorts::keep_resume(std::string) {}

CallGuards::CallGuards(RunContext& run, std::vector<std::string> write_tools)
    : run_(run), write_tools_(std::move(write_tools)) {}

run_gates::GuardScreen CallGuards::repeat(std::string_view tool, const json& args, uint64_t mutations) {
  // The counts live with the run, so a later phase of the same run still sees the repeats.
  const uint64_t fingerprint = run_gates::repeat_fingerprint(tool, args, mutations);
  const uint32_t count = run_.repeat_counts.bump(fmt::format("repeat:{:016x}", fingerprint));
  run_gates::GuardScreen screen = run_gates::repeat_screen(tool, count);
  if (screen.counts_as_blocked) blocked_ = saturating_add(blocked_);
  return screen;
}

run_gates::GuardScreen CallGuards::screen_loop(std::string_view tool, const json& args, uint64_t mutations,
                                           uint32_t iteration) {
  return loop_.screen(tool, args, iteration, mutations);
}

run_gates::GuardScreen CallGuards::screen_before_run(std::string_view tool, const json& args, uint64_t mutations,
                                                 bool desktop_task) {
  run_gates::GuardScreen breaker = run_gates::circuit_breaker(tool, failures_.consecutive, write_tools_);
  if (breaker.verdict == run_gates::GuardVerdict::block) return breaker;
  constexpr std::array<std::string_view, 7> kDesktopSteps = {
      "computer_capture", "computer_window", "computer_click", "computer_double_click",
      "computer_drag",    "computer_key",    "computer_wait"};
  const bool skips_repeats = desktop_task && std::ranges::find(kDesktopSteps, tool) != kDesktopSteps.end();
  run_gates::GuardScreen repeated = skips_repeats ? run_gates::GuardScreen{} : repeat(tool, args, mutations);
  if (repeated.verdict == run_gates::GuardVerdict::block) return repeated;
  // The call runs: every warning goes with its result.
  run_gates::GuardScreen out;
  for (run_gates::GuardScreen* part : {&breaker, &repeated}) {
    if (part->verdict == run_gates::GuardVerdict::warn) out.verdict = run_gates::GuardVerdict::warn;
    out.result_lines.insert(out.result_lines.end(), part->result_lines.begin(), part->result_lines.end());
    out.run_notes.insert(out.run_notes.end(), part->run_notes.begin(), part->run_notes.end());
  }
  return out;
}

run_gates::GuardScreen CallGuards::screen_batched(std::string_view tool, const json& args, uint64_t mutations) {
  return repeat(tool, args, mutations);
}

std::optional<std::string> CallGuards::record_result(std::string_view tool, std::string_view result,
                                                     bool checks_follow) {
  if (!tools::tool_output_signals_failure(result)) {
    if (!checks_follow) reset_tool_failures(failures_, tool);
    return std::nullopt;
  }
  return record_tool_failure(failures_, tool, result);
}

void CallGuards::record_check_failure(std::string_view tool, std::string_view report) {
  (void)record_tool_failure(failures_, tool, report);
}

void CallGuards::record_check_pass(std::string_view tool) { reset_tool_failures(failures_, tool); }

std::string record_tool_failure(ErrorRecoveryState& state, std::string_view tool, std::string_view failure) {
  uint32_t& count = state.consecutive[std::string(tool)];
  count = saturating_add(count);
  state.recent.emplace_back(std::string(tool), std::string(failure));
  if (state.recent.size() > 10) state.recent.erase(state.recent.begin());
  std::string text = fmt::format(
      "\n[REFLEXION] The previous tool call '{}' failed with: {}\nAnalyze why it failed and try a different "
      "approach.",
      tool, context::clip_text_collapsed(failure, 400));
  if (count <= 2) return text;
  text += fmt::format(
      "\n[WARNING] '{}' has failed {} consecutive times. Consider:\n- Using a completely different tool or "
      "approach\n- Breaking the problem into smaller steps\n- Checking your assumptions about file paths, "
      "permissions, or syntax",
      tool, count);
  if (tool == "edit_file")
    text +=
        "\n  Suggestion: Try read_file first to see the exact content, then retry edit_file with the precise "
        "old_string. Or use write_file to rewrite the entire file.";
  else if (tool == "bash")
    text +=
        "\n  Suggestion: Try simpler commands first. Check if the binary exists. Use 'which' or 'type' to "
        "verify "
        "command availability.";
  else if (tool == "search_content")
    text +=
        "\n  Suggestion: Try a simpler or broader pattern. Use list_files to confirm the directory exists "
        "first.";
  else if (tool == "write_file")
    text +=
        "\n  Suggestion: Check parent directory exists with list_files. Check disk permissions with bash.";
  return text;
}

void reset_tool_failures(ErrorRecoveryState& state, std::string_view tool) {
  state.consecutive.erase(std::string(tool));
}

std::string screened_result(const run_gates::GuardScreen& screen, std::string_view result) {
  std::string lines;
  for (const auto& line : screen.result_lines) lines += (lines.empty() ? "" : "\n") + line;
  if (screen.verdict == run_gates::GuardVerdict::block) return lines;
  if (lines.empty()) return std::string(result);
  // The warning comes first, where a clipped result still shows it.
  return lines + "\n" + std::string(result);
}

RunCheckpoints::RunCheckpoints(run_gates::GitCheckpointState state, BlockingWork& blocking)
    : state_(std::move(state)), blocking_(blocking) {}

bool RunCheckpoints::is_checkpoint_tool(std::string_view tool) {
  return tool == "save_checkpoint" || tool == "restore_checkpoint";
}

asio::awaitable<std::string> RunCheckpoints::run_tool(std::string tool, json args, uint32_t iteration) {
  const std::string label = args.is_object() && args.contains("label") && args["label"].is_string()
                                ? args["label"].get<std::string>()
                                : std::string();
  auto answering = on_git([this, &tool, &label, iteration] {
    return tool == "save_checkpoint" ? run_gates::run_save_checkpoint_tool(state_, label)
                                     : run_gates::run_restore_checkpoint_tool(state_, label, iteration);
  });
  co_return co_await std::move(answering);
}

asio::awaitable<std::optional<std::string>> RunCheckpoints::before_call(std::string tool) {
  auto taking = on_git([this, &tool] { return run_gates::pre_write_snapshot(state_, tool); });
  co_return co_await std::move(taking);
}

asio::awaitable<std::optional<std::string>> RunCheckpoints::after_call(std::string tool, uint32_t iteration) {
  auto committing =
      on_git([this, &tool, iteration] { return run_gates::step_checkpoint_after_call(state_, tool, iteration); });
  co_return co_await std::move(committing);
}

asio::awaitable<std::string> RunCheckpoints::with_latest_step_diff(std::string text) {
  auto appending = on_git([this, &text] { return run_gates::append_latest_step_diff(state_, text); });
  co_return co_await std::move(appending);
}

asio::awaitable<std::optional<std::string>> RunCheckpoints::record_step(std::string label) {
  auto committing = on_git([this, &label] { return run_gates::record_step_checkpoint(state_, label); });
  co_return co_await std::move(committing);
}

namespace {

uint64_t ms_since(Clock::time_point from) {
  return static_cast<uint64_t>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count()));
}

}  // namespace

asio::awaitable<uint64_t> broker_pause(PausePorts& ports, RunContext& run) {
  if (!ports.should_yield()) co_return 0;
  const Env& env = ports.env ? *ports.env : static_cast<const Env&>(ProcessEnv::instance());
  const auto started = Clock::now();
  log::out("[Broker] pausing this run at a step boundary - someone is waiting on a reply");
  const auto slice = env::milliseconds(env, "SIVO_BROKER_PAUSE_SLICE_MS");
  bool cleared = false;
  for (int i = 0; i < 120 && !run.is_cancelled(); ++i) {
    auto sleeping = pause_for(slice);
    co_await std::move(sleeping);
    if (!ports.should_yield()) {
      cleared = true;
      break;
    }
  }
  log::out(cleared ? std::string("[Broker] reply done - resuming the run")
                   : fmt::format("[Broker] resuming anyway after waiting {}s for the reply",
                                 std::chrono::duration_cast<std::chrono::seconds>(slice * 120).count()));
  const uint64_t waited = ms_since(started);
  if (waited > 0) run.paused_ms.fetch_add(waited);
  co_return waited;
}

asio::awaitable<uint64_t> chat_priority_yield(PausePorts& ports, RunContext& run, uint32_t iteration,
                                              RunCheckpoints* checkpoints) {
  if (!ports.database || run.is_cancelled()) co_return 0;
  db::Database* database = ports.database;
  const int64_t account = run.account_id;
  std::optional<int64_t> deadline;
  auto read = [database, account, &deadline] {
    deadline = run_gates::chat_priority_deadline(*database, account, unix_ms_now());
  };
  auto reading = ports.run_blocking(std::move(read));
  co_await std::move(reading);
  if (!deadline) co_return 0;
  auto keeping = ports.run_blocking([&ports] { ports.keep_resume("paused_for_chat"); });
  co_await std::move(keeping);
  std::optional<std::string> checkpoint;
  if (checkpoints) {
    auto recording = checkpoints->record_step(fmt::format("chat-priority-yield-{}", iteration));
    checkpoint = co_await std::move(recording);
  }
  send(ports, {{"type", "op_status"},
               {"status", "paused_for_chat"},
               {"label", "Paused briefly for chat."},
               {"iteration", iteration},
               {"until_ms", *deadline},
               {"checkpoint", checkpoint ? json(*checkpoint) : json(nullptr)}});
  send(ports, {{"type", "op_thinking"},
               {"label", "Paused briefly for chat — saved progress and yielding the model lane."},
               {"iteration", iteration}});
  const auto wait_started = Clock::now();
  for (int64_t now = unix_ms_now(); now < *deadline && !run.is_cancelled(); now = unix_ms_now()) {
    auto sleeping = pause_for(std::chrono::milliseconds(std::min<int64_t>(*deadline - now, 250)));
    co_await std::move(sleeping);
  }
  const int64_t until = *deadline;
  auto finish = [database, account, until] {
    (void)run_gates::finish_chat_priority_pause(*database, account, until);
  };
  auto finishing = ports.run_blocking(std::move(finish));
  co_await std::move(finishing);
  const uint64_t waited_ms = ms_since(wait_started);
  send(ports, {{"type", "op_status"},
               {"status", "running"},
               {"label", "Back on the operator task."},
               {"iteration", iteration},
               {"waited_ms", waited_ms}});
  send(ports, {{"type", "op_thinking"},
               {"label", "Back on the operator task."},
               {"iteration", iteration},
               {"waited_ms", waited_ms}});
  if (waited_ms > 0) run.paused_ms.fetch_add(waited_ms);
  co_return waited_ms;
}

std::optional<ApprovalAnswer> approval_answer(std::string_view tool, const ConsentStop& stop) {
  ApprovalAnswer out;
  switch (stop.outcome) {
    case ConsentOutcome::approved:
      return std::nullopt;
    case ConsentOutcome::denied:
      out.result = fmt::format(
          "[{}] BLOCKED: you denied approval to {}. Do not attempt it again — take a non-destructive route "
          "(e.g. move to a backup instead of deleting) or report the blocker.",
          tool, stop.action);
      out.note = "User denied approval: " + stop.action;
      out.counts_blocked = true;
      return out;
    case ConsentOutcome::timed_out:
      out.result = fmt::format(
          "[{}] HELD FOR SAFETY: this is an irreversible action ({}) and no approval arrived. It was NOT "
          "run. "
          "Use a non-destructive approach, or stop and report that this step needs the user's approval.",
          tool, stop.action);
      out.note = "Approval timed out (held): " + stop.action;
      out.counts_blocked = true;
      return out;
    case ConsentOutcome::taken_over:
      out.result = fmt::format(
          "[{}] USER IS TAKING OVER: the person chose to handle '{}' themselves. This action was stopped and "
          "control handed back - wait for their instruction.",
          tool, stop.action);
      out.note = "User ejected to self-handle: " + stop.action;
      out.handed_back = true;
      return out;
  }
  return std::nullopt;
}

std::optional<json> fold_long_transcript(json& messages, std::string_view model, std::string_view goal,
                                         const std::vector<std::string>& files, const Env& env,
                                         const kernel::CompactionBudgetSource& source, RunContext& run,
                                         uint32_t iteration) {
  // Under pressure against the phase's own token limit, or past the character budget.
  const uint32_t estimate = context::estimate_messages_tokens(model, messages);
  const kernel::CompactionResult folded = kernel::maybe_compact_transcript(
      messages, goal, files, estimate,
      static_cast<uint32_t>(std::min<uint64_t>(context_token_limit(env, source), UINT32_MAX)), env, source,
      run.last_compacted_chars);
  if (!folded.compacted) return std::nullopt;
  log::out(
      fmt::format("[Operator] context compacted at iter {} tokens_before={} tokens_after={} chars_before={} "
                  "chars_after={} "
                  "dropped={} reason=threshold",
                  iteration, folded.estimated_tokens_before, folded.estimated_tokens_after,
                  folded.chars_before, folded.chars_after, folded.messages_condensed));
  return json{{"type", "op_context_compaction"},
              {"label",
               "Condensed older tool output and trajectory into a compact state note; plan, decisions, "
               "unresolved items, and recent evidence were preserved."},
              {"reason", "threshold"},
              {"tokens_before", folded.estimated_tokens_before},
              {"tokens_after", folded.estimated_tokens_after},
              {"chars_before", folded.chars_before},
              {"chars_after", folded.chars_after},
              {"dropped_messages", folded.messages_condensed},
              {"critical_dropped", false},
              {"iteration", iteration}};
}

uint64_t context_token_limit(const Env& env, const kernel::CompactionBudgetSource& source) {
  return std::max<uint64_t>(kernel::compaction_char_budget(env, source) / 4, 4096);
}

namespace {

// White space collapsed; past n characters, its first n - 3 and "...".
bool is_tool_result_message(const json& m) {
  if (!m.is_object()) return false;
  if (m.value("role", "") == "tool") return true;
  if (m.value("role", "") != "user" || !m.contains("content") || !m["content"].is_array()) return false;
  return std::ranges::any_of(m["content"], [](const json& part) {
    return part.is_object() && part.value("type", "") == "tool_result";
  });
}

// A bounded list that keeps distinct, non-blank entries squashed to 220 characters.
struct SummaryList {
  size_t cap;
  std::vector<std::string> items;
  void add(const std::string& entry) {
    const std::string s = collapsed_within(entry, 220);
    if (items.size() >= cap || text::trim(s).empty() || std::ranges::find(items, s) != items.end()) return;
    items.push_back(s);
  }
  std::string joined(std::string_view fallback) const {
    if (items.empty()) return std::string(fallback);
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : "\n- ") + i;
    return out;
  }
};

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words,
                             [text](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

bool compress_middle_turns(json& messages, std::string_view model, uint64_t token_limit) {
  if (!messages.is_array() || messages.size() <= 8) return false;
  bool compressed = false;
  for (const size_t tail : {size_t{6}, size_t{5}, size_t{4}}) {
    const uint64_t estimate = context::estimate_messages_tokens(model, messages);
    if (token_limit >= estimate || messages.size() < 5) break;
    const size_t count = messages.size();
    size_t start = count - std::min(count - 2, tail);
    while (start < count - 1 && is_tool_result_message(messages[start])) ++start;
    if (start <= 2) break;
    const std::string task = kernel::message_text(messages[1]);
    const std::string goal =
        text::trim(task).empty() ? "Continue the user's Operator task." : collapsed_within(task, 260);
    SummaryList progress{7, {}}, decisions{5, {}}, paths{8, {}}, blockers{6, {}}, next{5, {}};
    for (size_t i = 2; i < start; ++i) {
      const std::string body = kernel::message_text(messages[i]);
      if (text::trim(body).empty()) continue;
      const std::string lower = text::ascii_lower(body);
      const std::string role = messages[i].is_object() ? messages[i].value("role", "") : std::string();
      const std::string entry = "[" + role + "] " + collapsed_within(body, 180);
      size_t mentioned = 0;
      for (const auto word : text::split_whitespace(body)) {
        const std::string token(word);
        if (mentioned < 7 && kernel::looks_like_file_path(token)) {
          paths.add(token);
          ++mentioned;
        }
      }
      if (has_any(lower, {"error", "failed", "blocked", "validation failed", "could not"})) {
        blockers.add(entry);
        continue;
      }
      if (has_any(lower, {"next", "todo", "remaining", "should ", "need to"})) next.add(entry);
      if (has_any(lower, {"decided", "plan", "choose", "using ", "route"}))
        decisions.add(entry);
      else if (role == "tool" || has_any(lower, {"wrote", "created", "verified", "ran ", "changed"}))
        progress.add(entry);
    }
    const std::string summary = fmt::format(
        "[CONTEXT COMPRESSED - {} earlier messages dropped to stay within the context window.]\nGoal:\n- {}\n"
        "Progress:\n- {}\nDecisions:\n- {}\nFiles and artifacts:\n- {}\nBlockers and risks:\n- {}\nNext "
        "steps:\n- {}\nContinue from the current uncompressed tail below. Treat this summary as orientation, "
        "not "
        "proof.",
        start - 2, goal,
        progress.joined(
            "Earlier low-level turns were removed; use the remaining live tail and tool evidence as "
            "source of truth."),
        decisions.joined("No durable decision was recovered from the compressed middle turns."),
        paths.joined("No concrete file path was recovered from the compressed middle turns."),
        blockers.joined("No blocker was recovered from the compressed middle turns."),
        next.joined(
            "Continue from the latest uncompressed messages below; do not claim completion without fresh "
            "tool evidence."));
    json kept = json::array({messages[0], messages[1], {{"role", "assistant"}, {"content", summary}}});
    for (size_t i = start; i < count; ++i) kept.push_back(std::move(messages[i]));
    messages = std::move(kept);
    compressed = true;
  }
  return compressed;
}

json context_usage_event(const json& messages, std::string_view model, const Env& env,
                         const kernel::CompactionBudgetSource& source, uint32_t iteration) {
  const uint64_t limit = context_token_limit(env, source);
  const uint64_t used = std::min<uint64_t>(context::estimate_messages_tokens(model, messages), limit);
  const float share = static_cast<float>(used) / static_cast<float>(limit) * 100.0f;
  return {{"type", "op_context"},
          {"used", used},
          {"limit", limit},
          {"pct", static_cast<uint64_t>(share + 0.5f)},
          {"iteration", iteration}};
}

}  // namespace sivo::operator_::execute
