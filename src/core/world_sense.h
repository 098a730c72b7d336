// One line of this device's state for a prompt, from the kernel's own readings: whether a network
// other than loopback is up, whether memory stalls, whether a thermal zone runs hot. Reads files
// (call it from blocking work).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sivo {

// "this device: online, memory fine, temperature normal" and the like, from the folders where the
// kernel shows processes (/proc) and devices (/sys); nothing when none of them can be read.
std::optional<std::string> summarize_world_sense(const std::filesystem::path& proc,
                                                 const std::filesystem::path& sys);

}  // namespace sivo
