#include "operator/kernel/first_request.h"

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/kernel/call_screens.h"
#include "operator/kernel/small_model_kit.h"
#include "operator/run_gates/kernel_prompt_blocks.h"
#include "operator/text/request/target.h"
#include "operator/text/request/words.h"

namespace sivo::operator_::kernel {

namespace {

constexpr std::string_view kRetrospectiveSteer =
    "\n\nIMPORTANT: The user is asking about work from EARLIER in this conversation. Answer from the "
    "conversation "
    "context above. This run's working directory is a FRESH sandbox — an empty listing here says NOTHING "
    "about "
    "whether earlier work exists. Never answer 'nothing was built' from an empty directory; if the context "
    "above "
    "doesn't show the earlier work, say what you can see and ask the user to point you at it.";

constexpr std::string_view kLargeFiles =
    "\n\nLARGE FILES: do NOT read_file an entire large source file (many hundreds of lines) — it floods your "
    "context and you will not be able to make a precise edit. Instead: (1) call search_content with the "
    "function "
    "or symbol name to find its line number; (2) call read_file with start_line set to a few lines before "
    "that, to "
    "see ONLY that region; (3) str_replace on the small span you just saw. One search, one targeted read, "
    "one "
    "edit. NEVER read the same file twice — if a str_replace fails, fix the old_string from the region you "
    "already "
    "have.";

constexpr std::string_view kPlanFirst =
    "\n\nFIRST, plan briefly: begin the file with a short HTML comment (2-3 lines) listing the elements/ids "
    "you will "
    "create and what each JS function will do (and for anything tricky like dates/time zones/math, the exact "
    "API "
    "you'll use). Then write code that matches that plan exactly - every id you reference must exist, every "
    "function you call must be defined.";

}  // namespace

bool asks_about_earlier_work(std::string_view goal) {
  const std::string probe =
      text::utf8_prefix_chars(text::ascii_lower(strip_operator_request_heading(goal)), 160);
  const bool question = probe.find('?') != std::string::npos || probe.starts_with("what ") ||
                        probe.starts_with("did you") || probe.starts_with("have you") ||
                        probe.starts_with("show me what");
  if (!question) return false;
  for (std::string_view phrase :
       {"did you build", "did you make", "did you create", "did you finish", "have you built",
        "have you made", "what did you", "what have you", "what was built", "you built", "you created",
        "you made earlier", "earlier", "before", "so far", "already"})
    if (probe.find(phrase) != std::string::npos) return true;
  return false;
}

std::string target_state_hint(TargetState state, std::string_view name) {
  const std::string n(name);
  switch (state) {
    case TargetState::existing_edit:
      return "TARGET STATE — EXISTING EDIT: " + n +
             " exists. Read its current content first, then make a targeted edit (replace_lines on the "
             "numbered "
             "lines you just read, or str_replace) so existing work is preserved.";
    case TargetState::fresh_create:
      return "TARGET STATE — FRESH CREATE: " + n +
             " is known not to exist. Do NOT call read_file or str_replace on that missing target. If "
             "external "
             "research is genuinely required, do it first; otherwise the first file action must be "
             "write_file "
             "creating " +
             n + " with complete content. Read it only after creation.";
    case TargetState::discovery:
      break;
  }
  return "TARGET STATE — DISCOVERY: " + n +
         " is not confirmed as a fresh-create target. For an edit/repair, locate the real existing file with "
         "list_files/search_content before writing; do not invent a replacement path.";
}

namespace {

// The script files the request names that are made already beside the run's page, and the ids they
// use: the page loads them instead of a script of its own.
PageScripts made_scripts_beside(const FirstRequestInputs& in) {
  PageScripts out;
  if (!in.primary_artifact) return out;
  const std::filesystem::path folder = in.primary_artifact->parent_path();
  for (const std::string& word : split_words(extract_core_request(in.model_goal))) {
    std::string name = trim_word_punctuation(word);
    while (name.ends_with('.')) name.pop_back();
    const std::filesystem::path script = std::filesystem::path(name).filename();
    std::error_code ec;
    if (text::ascii_lower(script.extension().string()) != ".js" || script.stem().empty() ||
        std::ranges::find(out.names, script.string()) != out.names.end() ||
        !std::filesystem::is_regular_file(folder / script, ec))
      continue;
    out.names.push_back(script.string());
    for (std::string& id : script_element_ids(read_whole_file(folder / script).value_or("")))
      if (std::ranges::find(out.ids, id) == out.ids.end()) out.ids.push_back(std::move(id));
  }
  return out;
}

}  // namespace

FirstRequest first_request(const FirstRequestInputs& in) {
  FirstRequest out;
  // A small model gets its short kit: the whole set of rules would fill most of its window.
  const bool kit = in.small_model && in.read.makes != "drive_this_computer";
  if (kit) {
    out.system_text = small_model_system_text(in.primary_artifact, made_scripts_beside(in));
  } else {
    out.system_text = run_gates::kernel_system_prompt({.primary_file = in.primary_artifact,
                                                   .tool_bus = in.tool_bus,
                                                   .desktop_task = in.read.makes == "drive_this_computer"});
    out.system_text += in.site_design_block;
    if (asks_about_earlier_work(in.model_goal)) {
      out.system_text += kRetrospectiveSteer;
      log::out("[agent_kernel] retrospective-question steer injected");
    }
    out.system_text += kLargeFiles;
    out.system_text += in.prior_experience;
  }
  out.goal_message = "Goal:\n" + in.model_goal + in.asset_block;
  // The learned conventions stand beside the goal as well, so the deliverable follows them.
  if (!in.learned_scaffold.empty())
    out.goal_message +=
        "\n\n" + in.learned_scaffold + "\nFollow these learned conventions EXACTLY in the deliverable.";
  if (!in.world_sense.empty()) out.goal_message += "\n\nCURRENT SITUATION: " + in.world_sense;
  out.goal_message += in.lessons_block;
  out.goal_message += "\n\nBegin. Take the single best next action with a tool.";
  out.goal_message += in.resume_block;
  out.goal_message += in.notes_block;
  out.goal_message += in.scaffold_note;
  if (in.primary_artifact) {
    out.goal_message +=
        "\n\n" + target_state_hint(decide_target_state(in.model_goal, in.artifact_exists, in.read),
                                   in.primary_artifact->filename().string());
    out.goal_message += "\nWrite the result to: " + in.primary_artifact->string();
  }
  if (in.small_model && !kit) out.goal_message += kPlanFirst;
  return out;
}

}  // namespace sivo::operator_::kernel
