// Verified commands and prior-experience hints: a successful shell command is mined for the
// verification commands in it (tests, checks, builds), which the run remembers; a failed command's
// result is reminded of the commands that worked in earlier attempts at the same kind of task,
// minus what this run already verified and filtered to what fits the working folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

std::vector<std::string> extract_verification_commands(std::string_view command,
                                                       const std::filesystem::path& folder);

// "\n[prior-experience] ..." with the applicable hints, or empty.
std::string prior_experience_hint(const std::vector<std::string>& recipe_hints,
                                  const std::vector<std::string>& verified,
                                  const std::filesystem::path& folder);

}  // namespace sivo::operator_
