#include "operator/execute/prompt_variants.h"

#include <fmt/format.h>

#include "core/text.h"
#include "operator/execute/tool_catalogue.h"
#include "operator/pipeline_steps/prompt_blocks.h"

namespace sivo::operator_::execute {

PromptVariant choose_prompt_variant(bool code_task, bool small_file_change) {
  if (code_task) return PromptVariant::code_agent;
  return small_file_change ? PromptVariant::single_file : PromptVariant::full;
}

std::string single_file_prompt(bool forbids_bash, bool python_runs) {
  std::string catalogue =
      "You have access to these tools. Call them using "
      "<tool_call>{\"name\":\"tool_name\",\"args\":{...}}</tool_call>\n\nTools:\n"
      "- read_file(path: string, offset?: int, limit?: int) → the file's text (a range of lines with offset "
      "and limit)\n"
      "- edit_file(path: string, old_string: string, new_string: string) → replaces one exact, unique piece "
      "of the file\n"
      "- write_file(path: string, content: string) → writes the whole file\n"
      "- list_files(path: string) → the entries of a folder\n"
      "- search_content(pattern: string, path: string) → the matching lines with their files\n";
  if (!forbids_bash) catalogue += "- bash(command: string) → runs one shell command in the project folder\n";
  const std::string contract = std::string(pipeline_steps::operator_identity_block()) + "\n\n" +
                               std::string(pipeline_steps::engineering_rules_block());
  return fmt::format(
      "{}\n\n{}\n\nYou are Sivo Operator (EXECUTE phase). Make exactly the requested change to the named "
      "file "
      "and nothing else.\n{}\nSteps: (1) read_file the target ONCE to get its exact current contents. (2) "
      "edit_file with old_string copied VERBATIM from that read (or write_file for a full rewrite). (3) "
      "read_file once to verify the change landed, then STOP.\nEmit real "
      "<tool_call>{{\"name\":\"...\",\"args\":{{...}}}}</tool_call> blocks. Do NOT re-read the same file "
      "repeatedly, do NOT research, and do NOT call unrelated tools.",
      contract, shape_tool_catalogue(catalogue, python_runs), pipeline_steps::tool_choice_rule());
}

std::string git_context_block(std::string_view status, std::string_view recent_commits) {
  const std::string_view s = text::trim(status), log = text::trim(recent_commits);
  if (s.empty() && log.empty()) return {};
  return fmt::format("\n\n--- Git context at execute start ---\ngit status:\n{}\nRecent commits:\n{}---", s,
                     log);
}

std::string plan_user_message(std::string_view request, std::string_view findings, std::string_view plan,
                              std::string_view git_context) {
  return fmt::format(
      "Task: {}\n\nResearch findings:\n{}\n\nPlan:\n{}{}\n\nExecute the plan now. Start with step 1.",
      request, findings, plan, git_context);
}

}  // namespace sivo::operator_::execute
