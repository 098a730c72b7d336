// A private helper of the turn plumbing: an environment variable read as an unsigned decimal
// (trimmed), where a value that is not one (a sign, a fraction, a word, too large) counts as
// absent, so each caller applies its own default and range.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/env.h"

namespace sivo::chat {

std::optional<uint64_t> read_env_unsigned(const Env& env, std::string_view name);

}  // namespace sivo::chat
