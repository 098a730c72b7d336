// The two fixed blocks the operator's model-facing steps put into their system prompts: the
// security contract (what a model may do with the app's own files and secrets) and the operator's
// identity block (who the operator is and how it works), built once per process. Also the
// engineering rules that the research and plan prompts carry.
#pragma once

#include <string>
#include <string_view>

namespace sivo::operator_::pipeline_steps {

std::string security_contract_text();
// The same text on every call (built on first use).
std::string_view operator_identity_block();
// "## Built-in engineering rules" and its four rules.
std::string_view engineering_rules_block();
// "Tool choice rule: ...": dedicated tools before raw shell; artifacts are built, never made by
// driving the desktop.
std::string_view tool_choice_rule();
// "What parallel checks already established for this goal:" with the findings of the run's
// parallel pieces and how to treat them, ending in its own separator; empty when the findings are
// blank.
std::string parallel_findings_block(std::string_view findings);

}  // namespace sivo::operator_::pipeline_steps
