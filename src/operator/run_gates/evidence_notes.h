// What the model is told when a browser page was opened but not seen: a browser_open result that
// says its visual evidence or preview is missing means the page has not been inspected yet, so the
// next turn must take a screenshot before it says anything about the page. Likewise a desktop task
// that names its application is told, every turn until the application has been seen, that its
// output files come through that application.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::run_gates {

// The note for an iteration's tool results text: when it holds a "[browser_open]" block and,
// with white space removed and lower-cased, a missing-evidence marker ("evidence_ok":false,
// "preview_ok":false, a follow-up screenshot asked for, or "preview capture failed").
std::optional<std::string> browser_evidence_note(std::string_view results);

// The note for a desktop task that asks for output files of its named application while no
// executed call has shown that application yet: the output is to come through the application.
std::optional<std::string> runtime_evidence_note(bool desktop_task, bool named_app_observed,
                                                 std::string_view request);

}  // namespace sivo::operator_::run_gates
