// The shared behaviour contract of the Sivolith cores: one compiled-in JSON document that every
// model size follows (every size is a full agentic core; smaller sizes check more instead of doing
// less). The operator's prompt carries its short appendix; the model routes serve the document and
// summaries of it. The document is read-only data of the program and is checked on every load: a
// document that breaks a rule is a fault of the build, and loading it stops the process.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::text {

// The compiled-in document's text.
std::string_view builtin_behavior_contract_text();

// The first rule a contract text breaks, as its message; none when it holds every rule.
std::optional<std::string> behavior_contract_problem(std::string_view text);

// The compiled-in document, parsed and checked on every call (no cache). A document that breaks a
// rule aborts with "bundled Sivolith contract must validate" and the rule's message.
nlohmann::json load_builtin_behaviour_contract();

// The document's prompt appendix ("/drives/prompts/prompt_appendix").
std::string behaviour_contract_prompt_appendix();

}  // namespace sivo::operator_::text
