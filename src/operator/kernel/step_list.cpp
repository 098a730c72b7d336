#include "operator/kernel/step_list.h"

#include <fmt/format.h>

#include "core/text.h"
#include "operator/run/build_support.h"

namespace sivo::operator_::kernel {

std::string goal_with_expected_features(std::string goal, const std::vector<std::string>& features) {
  if (features.empty()) return goal;
  std::string joined;
  for (const auto& f : features) joined += (joined.empty() ? "" : ", ") + f;
  return goal + "\n\nA person would expect this to have: " + joined +
         ". Build these unless the request says otherwise, in one self-contained file with no external "
         "libraries unless asked.";
}

std::vector<Step> steps_from_run_notes(const std::filesystem::path& notes_file) {
  const RunNotesDigest notes = read_run_notes_summary(notes_file);
  if (!notes_resumable(notes) || notes.plan.empty()) return {};
  std::vector<Step> steps = gates::parse_todo_items(notes.plan);
  for (auto& step : steps)
    for (const auto& done : notes.done)
      if (done.find(step.content) != std::string::npos) {
        step.done = true;
        break;
      }
  return steps;
}

uint32_t count_done_steps(const std::vector<Step>& steps) {
  uint32_t done = 0;
  for (const auto& s : steps) done += s.done ? 1 : 0;
  return done;
}

std::string open_steps_text(const std::vector<Step>& steps) {
  std::string out;
  for (const auto& s : steps) {
    if (s.done) continue;
    const std::string_view t = text::trim(s.content);
    if (t.empty()) continue;
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

bool tick_steps_from_reply(std::vector<Step>& steps, std::string_view reply_text) {
  bool ticked = false;
  size_t start = 0;
  while (start <= reply_text.size()) {
    size_t end = reply_text.find('\n', start);
    if (end == std::string_view::npos) end = reply_text.size();
    std::string_view line = text::trim(reply_text.substr(start, end - start));
    start = end + 1;
    bool checked = false;
    for (std::string_view marker : {"- [x] ", "- [X] ", "* [x] ", "[x] ", "[X] "})
      checked = checked || line.starts_with(marker);
    if (checked) {
      for (std::string_view prefix : {"- ", "* ", "[x] ", "[X] "})
        if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
      const std::string said = text::ascii_lower(text::trim(line));
      if (!said.empty()) {
        for (auto& step : steps) {
          if (step.done) continue;
          const std::string own = text::ascii_lower(step.content);
          if (own == said || own.find(said) != std::string::npos || said.find(own) != std::string::npos) {
            step.done = true;
            ticked = true;
            break;
          }
        }
      }
    }
    if (end == reply_text.size()) break;
  }
  return ticked;
}

std::string goal_pin(const std::vector<Step>& steps, std::string_view goal) {
  const std::string open = open_steps_text(steps);
  if (open.empty()) return std::string(goal);
  return "Still to do: " + open + ".\n\nThe full request: " + std::string(goal);
}

std::string run_state_message(const RunStateFacts& f, const std::vector<Step>& steps) {
  const uint32_t age = f.iteration > f.last_progress_iteration ? f.iteration - f.last_progress_iteration : 0;
  std::string text = fmt::format(
      "[YOUR RUN STATE] turn {}; verified progress {} turn(s) ago; last tool: {}{}; files changed so far: "
      "{}. If this shows you repeating without progress, change approach NOW (smallest real write/edit) "
      "instead of inspecting again.",
      f.iteration, age, f.last_tool.value_or("<none>"),
      f.same_tool_streak >= 2 ? fmt::format(" (repeated {}x)", f.same_tool_streak) : std::string(),
      f.files_changed);
  if (f.last_turn_secs >= 60 || f.refused_rewrites > 0)
    text += fmt::format(
        " Run economics: {}m elapsed total, your last turn alone took {}s{}. Repeating the same move costs "
        "that again - if it failed, PIVOT: a targeted replace_lines edit, or split remaining work into "
        "sibling module files, instead of another full rewrite.",
        f.elapsed_minutes, f.last_turn_secs,
        f.refused_rewrites > 0
            ? fmt::format(", and {} full-rewrite attempt(s) were REFUSED unverified", f.refused_rewrites)
            : std::string());
  std::string open;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].done) continue;
    const std::string_view t = text::trim(steps[i].content);
    if (t.empty()) continue;
    open += (open.empty() ? "" : "; ") + fmt::format("[{}] {}", i + 1, t);
  }
  if (!open.empty())
    text += fmt::format(
        " [YOUR STEP LIST] {} of {} done. Still to do: {}. Do not call task_complete while a step here is "
        "outstanding. When you finish one, write that step back as \"- [x] <the step>\" in your reply and I "
        "will tick it.",
        count_done_steps(steps), steps.size(), open);
  return text;
}

}  // namespace sivo::operator_::kernel
