// The loop guard around each call of a turn, and the stops it and the refused calls lead to: the
// same call made again and again is answered with what it came back with and then ends the attempt
// (a fresh one while attempts remain, else the run, never as done); a call whose arguments are the
// schema's own words is refused with the reason; every refusal is counted for the verdict of a run
// that stopped without progress.
#include "operator/kernel/agent_kernel_loop.h"
#include "operator/kernel/call_repeats.h"
#include "operator/kernel/schema_words.h"
#include "operator/kernel/small_model_kit.h"

namespace sivo::operator_::kernel::kernel_loop {

namespace {

// The result block the turn holds for a call, if any.
const json* result_block_of(const KernelState& s, const std::string& id) {
  for (auto it = s.pending_tool_results.rbegin(); it != s.pending_tool_results.rend(); ++it)
    if (it->is_object() && it->value("tool_use_id", std::string()) == id) return &*it;
  return nullptr;
}

std::string block_text(const json& block) {
  const json& content = block.value("content", json());
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("text", json()).is_string())
        text += (text.empty() ? "" : "\n") + part["text"].get<std::string>();
  return text;
}

// A call of the write tools that names the primary artifact (the same path, or one ends with the other).
bool writes_primary_artifact(const KernelState& s, const ReplyToolCall& call) {
  static const std::set<std::string, std::less<>> kWrites = {"write_file",   "str_replace",       "edit_file",
                                                             "replace_lines", "insert_after_line", "delete_lines"};
  if (!s.in.primary_artifact || !kWrites.contains(call.name) || !call.arguments.is_object() ||
      !call.arguments.contains("path") || !call.arguments["path"].is_string())
    return false;
  const std::string primary = s.in.primary_artifact->string();
  const std::string path = call.arguments["path"].get<std::string>();
  return !path.empty() && (path == primary || primary.ends_with(path) || path.ends_with(primary));
}

// The fifth identical call: the attempt ends. While attempts remain the next one starts fresh
// after this turn; with none left the run stops once the turn has closed.
void end_repeating_attempt(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  const std::string answer = s.repeats.last_answer;
  const bool fresh = s.in.primary_artifact.has_value() && attempts_remain(s.attempts);
  log::out(fmt::format("{} LOOP GUARD: {} called with the same arguments {} times in a row -> {}",
                       s.iter_prefix(), call.name, kRepeatEndsAt, fresh ? "fresh attempt" : "stop"));
  if (fresh) {
    s.fresh_attempt_brief = repeat_fresh_attempt_brief(call.name, answer);
  } else {
    s.repeat_stop = repeat_stop_text(call.name, answer, s.iteration, s.attempts.attempt_number,
                                     s.refused_calls, s.in.model);
  }
  s.attempt_ended_on_repeat = true;
  s.repeats = CallRepeats{};
  emit(ports, s,
       {{"type", "op_warning"},
        {"label", fmt::format("The model made the same {} call {} times in a row - {}.", call.name,
                              kRepeatEndsAt, fresh ? "starting a fresh attempt" : "stopping the run")}});
}

}  // namespace

asio::awaitable<void> process_guarded_call(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  if (s.attempt_ended_on_repeat) {
    add_result(s, call.id, "Not run: this attempt ended on a repeated call.", true);
    co_return;
  }
  // A completion claim and a tool search are judged on the run as it stands, not by repetition.
  if (call.name == "task_complete" || call.name == "tool_search") {
    co_await process_call(ports, s, call);
    co_return;
  }
  if (artifact_stamp(s) != s.repeats_stamp) s.repeats = CallRepeats{};
  const uint32_t in_a_row = note_call(s.repeats, call.name, call.arguments);
  // Only a call that keeps being refused or failing is answered unrun: a call that worked may meet a
  // file the kernel has put back since, and runs (it is no progress either way).
  if (in_a_row >= kRepeatAnsweredAt && s.repeats.last_failed) {
    s.refused_calls = saturating_add(s.refused_calls, 1);
    log::out(fmt::format("{} refused: {} repeats the same call ({} in a row)", s.iter_prefix(), call.name,
                         in_a_row));
    if (in_a_row >= kRepeatEndsAt) {
      add_result(s, call.id, repeat_end_answer(call.name), true);
      end_repeating_attempt(ports, s, call);
    } else {
      add_result(s, call.id, repeated_call_answer(call.name, s.repeats.last_answer), true);
    }
    co_return;
  }
  if (std::optional<std::string> refusal = schema_words_refusal(s.offered_tools, call.name, call.arguments)) {
    log::out(fmt::format("{} refused: {} was called with the schema's own words", s.iter_prefix(), call.name));
    add_result(s, call.id, *refusal, true);
    note_answer(s.repeats, *refusal, true);
    s.refused_calls = saturating_add(s.refused_calls, 1);
    co_return;
  }
  if (std::optional<std::string> refusal = model_is_small_by_name(s.in.model)
                                               ? example_page_copy_refusal(call.name, call.arguments)
                                               : std::nullopt) {
    log::out(fmt::format("{} refused: {} copies the worked example page", s.iter_prefix(), call.name));
    add_result(s, call.id, *refusal, true);
    note_answer(s.repeats, *refusal, true);
    s.refused_calls = saturating_add(s.refused_calls, 1);
    co_return;
  }
  co_await process_call(ports, s, call);
  s.repeats_stamp = artifact_stamp(s);
  if (const json* block = result_block_of(s, call.id)) {
    const std::string text = block_text(*block);
    const bool failed = block->value("is_error", false);
    note_answer(s.repeats, text, failed);
    if (failed) s.refused_calls = saturating_add(s.refused_calls, 1);
    // A write the tool reported done: should the file be gone after the turn, it vanished.
    if (!failed && writes_primary_artifact(s, call) &&
        classify_tool_result(call.name, text).kind == ToolOutcomeKind::success)
      s.artifact_written_this_turn = true;
  }
}

std::optional<KernelOutcome> repeat_stop(KernelPorts& ports, KernelState& s) {
  s.attempt_ended_on_repeat = false;
  std::optional<std::string> text = std::exchange(s.repeat_stop, std::nullopt);
  if (!text) return std::nullopt;
  log_helper_rollup(s);
  return finish(ports, s, false, "incomplete", *text, s.last_issue,
                "The model kept making the same call; stopping honestly rather than spinning.");
}

std::string plateau_end_text(const KernelState& s, uint32_t without_progress, const std::string& last_tool) {
  std::string written;
  for (const auto& f : s.touched_files())
    written += (written.empty() ? "" : ", ") + fs::path(f).filename().string();
  std::string text = fmt::format(
      "stopped without progress: nothing changed in {} turns, and a change of approach did not help (the "
      "last turns only ran {})\nwritten: {}",
      without_progress, last_tool.empty() ? "no tool" : last_tool, written.empty() ? "nothing" : written);
  if (s.refused_calls) text += fmt::format("\nrefused calls: {}", s.refused_calls);
  if (s.last_issue) text += "\nlast problem: " + describe_playtest_failures(*s.last_issue);
  if (s.touched_files().empty())
    text += fmt::format("\nThe model {} did not get a working step done here; a larger model may.", s.in.model);
  return text;
}

std::string stall_stop_note(const KernelState& s) {
  std::string note;
  if (s.refused_calls) note += fmt::format(" Refused calls: {}.", s.refused_calls);
  if (!model_is_time_bound_by_name(s.in.model)) return note;
  if (s.touched_files().empty()) {
    note += fmt::format(" The model {} did not get a working step done here; a larger model may.", s.in.model);
    return note;
  }
  // What the small model got as far as, and where a finish may come from.
  std::string written;
  for (const auto& f : s.touched_files())
    written += (written.empty() ? "" : ", ") + fs::path(f).filename().string();
  note += fmt::format(
      " Written: {}, not accepted as finished. The model {} could not finish this here; a larger model "
      "may.",
      written, s.in.model);
  return note;
}

}  // namespace sivo::operator_::kernel::kernel_loop
