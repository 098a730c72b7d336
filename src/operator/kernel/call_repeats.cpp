#include "operator/kernel/call_repeats.h"

#include <fmt/format.h>

#include <functional>

#include "core/text.h"

namespace sivo::operator_::kernel {

namespace {

using nlohmann::json;

// The start of an answer as the model is shown it again: its first few hundred characters, on
// one line.
std::string answer_excerpt(std::string_view answer) {
  std::string flat(text::trim(answer));
  for (char& c : flat)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (text::char_count(flat) <= 300) return flat;
  return text::utf8_prefix_chars(flat, 300) + "...";
}

}  // namespace

std::string call_identity(std::string_view tool, const json& args) {
  json kept = json::object();
  if (args.is_object()) {
    const bool shell = tool == "bash" || tool == "run_command" || tool == "shell";
    for (const auto& [key, value] : args.items()) {
      if (key == "_i" || key == "timeout_sec" || key == "timeout") continue;
      if (shell && key != "command") continue;
      kept[key] = value;
    }
  } else if (!args.is_null()) {
    kept = args;
  }
  // The arguments are hashed so a long file body is not kept twice.
  return fmt::format("{}:{:016x}", tool, std::hash<std::string>{}(kept.dump()));
}

uint32_t note_call(CallRepeats& repeats, std::string_view tool, const json& args) {
  std::string identity = call_identity(tool, args);
  if (repeats.last_identity == identity) {
    if (repeats.in_a_row < UINT32_MAX) ++repeats.in_a_row;
  } else {
    repeats.last_identity = std::move(identity);
    repeats.last_tool = std::string(tool);
    repeats.in_a_row = 1;
    repeats.last_answer.clear();
    repeats.last_failed = false;
  }
  return repeats.in_a_row;
}

void note_answer(CallRepeats& repeats, std::string_view answer, bool failed) {
  repeats.last_answer = std::string(answer);
  repeats.last_failed = failed;
}

std::string repeated_call_answer(std::string_view tool, std::string_view last_answer) {
  return fmt::format(
      "Not run: this {} call repeats your last two calls with the same arguments, and nothing changed "
      "since. They came back: \"{}\". Running it again gives the same answer. Change the arguments to "
      "what that answer asks for, or take a different step.",
      tool, answer_excerpt(last_answer));
}

std::string repeat_end_answer(std::string_view tool) {
  return fmt::format(
      "Not run: this is the fifth {} call in a row with the same arguments. This attempt ends here.", tool);
}

std::string repeat_fresh_attempt_brief(std::string_view tool, std::string_view last_answer) {
  return fmt::format(
      "The previous attempt made the same {} call five times in a row, and each time it came back: "
      "\"{}\". Start fresh and do it differently: read what that answer asks for and send a call that "
      "meets it.",
      tool, answer_excerpt(last_answer));
}

std::string repeat_stop_text(std::string_view tool, std::string_view last_answer, uint32_t turns,
                             uint32_t attempts, uint32_t refused_calls, std::string_view model) {
  // Short enough to stand as the run's headline for the person.
  std::string came_back = answer_excerpt(last_answer);
  if (text::char_count(came_back) > 70) came_back = text::utf8_prefix_chars(came_back, 70) + "...";
  std::string text = fmt::format(
      "Stopped without progress: the model made the same {} call 5 times in a row ({} turns, {} "
      "attempt(s), {} refused calls); it came back: \"{}\". Nothing is claimed done.",
      tool, turns, attempts, refused_calls, came_back);
  if (!text::trim(model).empty())
    text += fmt::format(" {} could not do this here; a larger model may.", model);
  else
    text += " A larger model may do this task.";
  return text;
}

}  // namespace sivo::operator_::kernel
