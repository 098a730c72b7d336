#include "operator/kernel/step_list.h"

#include <fmt/format.h>

#include <algorithm>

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
  std::vector<Step> steps = run_gates::parse_todo_items(notes.plan);
  for (auto& step : steps)
    for (const auto& done : notes.done)
      if (done.find(step.content) != std::string::npos) {
        step.done = true;
        break;
      }
  return steps;
}

namespace {

// A done entry covers a planned one when it contains its text or every one of its words.
bool covered_by_done(const std::string& planned, const std::vector<std::string>& done) {
  const std::string want = text::ascii_lower(text::trim(planned));
  if (want.empty()) return true;
  std::vector<std::string> words;
  for (size_t i = 0; i < want.size();) {
    const size_t end = want.find(' ', i);
    const std::string word = want.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (!word.empty()) words.push_back(word);
    if (end == std::string::npos) break;
    i = end + 1;
  }
  for (const auto& entry : done) {
    const std::string have = text::ascii_lower(entry);
    if (have.find(want) != std::string::npos) return true;
    if (std::ranges::all_of(words, [&](const std::string& w) { return have.find(w) != std::string::npos; }))
      return true;
  }
  return false;
}

void append_last(std::string& out, const std::vector<std::string>& items, size_t n, std::string_view label) {
  for (size_t i = items.size() > n ? items.size() - n : 0; i < items.size(); ++i)
    out += "\n" + std::string(label) + items[i];
}

}  // namespace

std::string interrupted_notes_block(const std::filesystem::path& notes_file) {
  const RunNotesDigest notes = read_run_notes_summary(notes_file);
  if (!notes_resumable(notes)) return {};
  std::string text =
      "EARLIER ATTEMPT AT THIS TASK WAS INTERRUPTED. These are its notes from disk - continue from them, do "
      "not "
      "start over.";
  if (notes.sessions >= 2)
    text += fmt::format("\nattempts so far: {} (this is a later attempt, not the first)", notes.sessions);
  if (!notes.goal.empty()) text += "\ngoal: " + notes.goal;
  std::vector<std::string> open;
  for (const auto& planned : notes.plan)
    if (!covered_by_done(planned, notes.done)) open.push_back(planned);
  if (!open.empty()) {
    // The latest open steps within the budget, at least one, written in the notes' order.
    size_t budget = 2000, first = open.size();
    while (first > 0) {
      const size_t cost = text::char_count(open[first - 1]) + 12;
      if (cost > budget && first != open.size()) break;
      budget = cost > budget ? 0 : budget - cost;
      --first;
    }
    for (size_t i = first; i < open.size(); ++i) text += "\nstill to do: " + open[i];
    if (first > 0)
      text += fmt::format(
          "\nstill to do: ({} more open step(s) earlier in the plan, all of them still in this run's notes "
          "on disk)",
          first);
  } else {
    append_last(text, notes.plan, 8, "planned: ");
  }
  append_last(text, notes.done, 12, "done: ");
  append_last(text, notes.blocked, 6, "blocked: ");
  append_last(text, notes.unblocked, 4, "no longer blocked: ");
  append_last(text, notes.handles, 8, "checked: ");
  if (notes.next) text += "\nnext: " + *notes.next;
  return "\n\n" + text;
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
