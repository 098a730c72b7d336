// The security contract: the fixed paragraph that heads the chat and operator system prompts and
// draws the line between explaining this app's own code (allowed) and letting private source or
// secrets leave the device (never).
#pragma once

#include <string_view>

namespace sivo::operator_ {

// The 837-character contract text.
std::string_view security_contract_text();

}  // namespace sivo::operator_
