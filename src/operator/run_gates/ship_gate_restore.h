// The ship-gate integrity restore: a run's primary file that the run left gutted (a file over
// 8192 bytes cut below a quarter of its size) or no longer parseable (it parsed before) gets its
// pre-run content back before the result ships.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sivo::operator_::run_gates {

// True when the file was put back.
bool restore_ship_gate_integrity(const std::filesystem::path& path, const std::optional<std::string>& before);

}  // namespace sivo::operator_::run_gates
