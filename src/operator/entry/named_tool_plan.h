// Whether a plan gives up the application the person named: a run that must drive the computer with
// a named tool is planned again when its plan calls the tool blocked, plans a substitute, or
// reaches for another program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// The plan's clauses (split at line breaks, full stops and semicolons), trimmed, empty ones left out.
std::vector<std::string> plan_clauses(std::string_view plan);
// A clause that is blank, conditional or negated ("if the tool is missing", "do not switch") is
// never read as giving the tool up.
bool is_conditional_plan_clause(std::string_view clause);
// The plan abandons the named tool: the run drives the computer, the request names an application
// to use, and an unconditional clause calls it blocked, plans a substitute deliverable, or has an
// action on a program that is neither the named one nor a neutral system helper.
bool plan_abandons_named_tool(std::string_view request, std::string_view plan, bool drives_computer);

}  // namespace sivo::operator_
