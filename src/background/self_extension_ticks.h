// What a self-extension tick leaves in the log: a tick that worked a task says which and how it
// went (the ticks themselves are the autonomy daemon's, background/self_fix_ticks.h).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace sivo::background {

// The line of a tick that worked a task: "[self_extension] tick: {slug} - {built, or the reason
// it was not}"; none for a tick that worked none.
std::optional<std::string> self_extension_tick_line(const nlohmann::json& outcome);

}  // namespace sivo::background
