// The progress watch of a run that drives this computer. Every tool call the kernel would count
// as progress is one on a desktop (a key, a click, a wait), so a run whose input changes nothing
// on the screen would grind on until the turn budget ran out; the progress monitor judges such a
// run by what its turns showed instead: new files, new screen states, failures. Its guidance goes
// to the model with the turn's results, its first hard stop is the model's last chance, the next
// one ends the run honestly. The turn's results also pick the one kind of desktop step they say is
// needed next (launch the named app, repair its install, act on a dialog, ...).
#include "operator/kernel/agent_kernel_loop.h"
#include "operator/run/outcome_memory.h"
#include "operator/run_gates/desktop_app_hints.h"

namespace sivo::operator_::kernel::kernel_loop {

namespace {

// The text of a result block as the transcript gets it ("" for a block without text).
std::string block_text(const json& block) {
  const auto it = block.find("content");
  return it != block.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void start_desktop_watch(KernelState& s) {
  s.desktop_watch = run_gates::start_progress_monitor(true, s.in.run->core_request, s.touched_files());
}

DesktopWatch watch_desktop_turn(KernelPorts& ports, KernelState& s, const std::vector<ReplyToolCall>& calls) {
  DesktopWatch out;
  if (!s.desktop_watch || s.pending_tool_results.empty()) return out;
  const bool owners = s.in.run->account_id == kOwnerAccountId;
  // Every call's outcome joins the run's trace; each fifteenth leaves the recent pattern of
  // outcomes as a checkpoint memory, and a failed call the lesson not to repeat it that way.
  std::vector<run_gates::MonitoredCall> watched;
  for (const auto& call : calls) {
    watched.push_back({call.name, call.arguments});
    for (const auto& block : s.pending_tool_results) {
      if (block.value("tool_use_id", "") != call.id) continue;
      const std::string text = block_text(block);
      const auto window = pipeline_steps::record_cortex_tool_outcome(s.cortex_trace, call.name, text);
      if (owners && tools::tool_output_signals_failure(text))
        ports.records->store_learning_memory("operator", "lessons",
                                             avoid_lesson_line(s.in.run->core_request, call.name, text));
      if (window && owners)
        if (auto line =
                pipeline_steps::checkpoint_memory_line(s.in.run->core_request, s.cortex_trace.calls, *window))
          ports.records->store_learning_memory("operator", "solutions", std::move(*line));
      break;
    }
  }
  std::string results;
  for (const auto& block : s.pending_tool_results)
    results += (results.empty() ? "" : "\n---\n") + block_text(block);
  if (!s.named_app_observed) {
    std::string ran;
    for (const auto& call : calls) ran += call.name + " " + call.arguments.dump() + "\n";
    s.named_app_observed = ports.device->shows_named_app(s.in.run->core_request, ran + results);
  }
  const run_gates::MonitorVerdict v =
      run_gates::check_iteration_progress(*s.desktop_watch, s.iteration, watched, results, s.touched_files());
  if (v.record) {
    log::out(run_gates::cortex_log_line(s.iteration, *v.record));
    emit(ports, s,
         {{"type", "op_cortex"}, {"receipt", *v.record}, {"phase", "execute"}, {"iteration", s.iteration}});
    // The lessons are the device owner's, so only the owner's own request goes into one.
    if (owners)
      ports.records->store_learning_memory("operator", "lessons",
                                           run_gates::cortex_lesson(s.in.run->core_request, *v.record));
  }
  // The turn's notes ride on its last result: the guidance, that a page opened but not seen is
  // no evidence yet, and, until the application the request names was seen, that its output
  // files are to come through it.
  std::vector<std::string> notes;
  if (v.guidance) notes.push_back(*v.guidance);
  if (auto note = run_gates::browser_evidence_note(results)) notes.push_back(std::move(*note));
  if (auto note = run_gates::runtime_evidence_note(true, s.named_app_observed, s.in.run->core_request))
    notes.push_back(std::move(*note));
  // The one kind of desktop step the turn's results say is needed next.
  if (std::optional<std::string_view> hint = run_gates::desktop_app_hint(results)) notes.emplace_back(*hint);
  if (!notes.empty()) {
    json& last = s.pending_tool_results.back();
    std::string text = block_text(last);
    for (const auto& note : notes) text += "\n\n" + note;
    last["content"] = std::move(text);
  }
  if (!v.hard_stop) return out;
  s.in.run->journal.add(*v.hard_stop);
  if (v.end_text) {
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label", *v.hard_stop + " Ending the run honestly."},
          {"phase", "execute"},
          {"iteration", s.iteration}});
    log::out(fmt::format("{} progress monitor hard stop: ending the run", s.iter_prefix()));
    out.end_text = v.end_text;
    return out;
  }
  emit(ports, s,
       {{"type", "op_thinking"}, {"label", *v.escalation}, {"phase", "execute"}, {"iteration", s.iteration}});
  out.escalation = v.escalation;
  return out;
}

}  // namespace sivo::operator_::kernel::kernel_loop
