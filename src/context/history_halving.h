// The role of a message as text. (The retry's halving of a history is one of the message-list
// shrinker's stages, declared with it.)
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/cascade_compress.h"
#include "context/context_ledger.h"

namespace sivo::context {

// The message's "role" when it is a string, else "".
std::string message_role_text(const nlohmann::json& message);

}  // namespace sivo::context
