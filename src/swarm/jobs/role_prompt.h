// The system message of a role agent: the rules of a worker that does the work itself, the line of
// its role (planner, coder, tester, reviewer, researcher, summarizer, operator; any other name
// gets the general line), the rule that actions are tool calls, and the goal.
#pragma once

#include <string>
#include <string_view>

namespace sivo::swarm {

std::string build_swarm_role_prompt(std::string_view role, std::string_view goal);

}  // namespace sivo::swarm
