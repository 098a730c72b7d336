// The conversation a run that is not a code task opens its execute phase with. A change of one
// file that the request read calls small gets the single-file prompt: the shared identity and
// engineering rules, the few file tools and a read-edit-verify routine, so the model makes the
// one change without researching. Such a run is told its findings, its plan and where the
// project's git stands.
#pragma once

#include <string>
#include <string_view>

namespace sivo::operator_::execute {

enum class PromptVariant { code_agent, single_file, full };

// A code task keeps the code-agent prompt; any other run whose request is a small change of one
// file takes the single-file prompt; every other run takes the full execute prompt.
PromptVariant choose_prompt_variant(bool code_task, bool small_file_change);

// The single-file system prompt; `forbids_bash`: the request rules the shell out, so it is not
// offered; `python_runs`: an interpreter answers on this machine.
std::string single_file_prompt(bool forbids_bash, bool python_runs);

// "--- Git context at execute start ---" with the porcelain status and the last commits, or ""
// when both are empty.
std::string git_context_block(std::string_view status, std::string_view recent_commits);

// "Task: ...", the research findings and the plan (both headings even when empty), the git
// context, and the instruction to start with step 1.
std::string plan_user_message(std::string_view request, std::string_view findings, std::string_view plan,
                              std::string_view git_context);

}  // namespace sivo::operator_::execute
