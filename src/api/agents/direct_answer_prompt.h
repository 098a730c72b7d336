// What an agent's one direct answer is asked with: its system text, the working rules every agent
// is held to and the behaviour contract's appendix, then the task.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/stores/agents.h"

namespace sivo::api::agents_routes {

// The agent's instructions when they are not blank; otherwise "You are <id>", ", the <role>
// agent" when it has a role, ".", its description when it has one, and the closing request to
// complete the task directly in the user's language.
std::string direct_system_text(const db::Agent& agent);

// The system message (the system text, the working rules and the behaviour contract's appendix,
// an empty line between each) and the task as the user message, with the exact-output directive
// added when the task asks for exact text.
nlohmann::json direct_answer_messages(std::string_view system_text, std::string_view task);

}  // namespace sivo::api::agents_routes
