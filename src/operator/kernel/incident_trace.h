// The trace file of a repaired tool_use/tool_result pairing. Traces hold raw tool results, which
// may carry anything a tool read, so each file is private to the node's user (0600), each result
// text in it is clipped, and the folder keeps only the newest traces.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "operator/kernel/transcript.h"

namespace sivo::operator_::kernel {

inline constexpr size_t kTraceResultChars = 2000;  // each raw result text kept in a trace
inline constexpr size_t kTracesKept = 64;          // trace files kept in the folder

// "tool_result_bijection:v1:missing=N:duplicate=N:orphan=N:model=M".
std::string pairing_fingerprint(const PairingReport& report, const std::string& model);

// The trace object of one repair (keys sorted, as every JSON object the node writes).
nlohmann::json pairing_trace(const PairingReport& report, const std::vector<ReplyToolCall>& calls,
                             const nlohmann::json& assistant_content, const std::string& model);

// Writes the trace into `folder` (created when missing) through a temporary file and a rename,
// then drops the oldest traces past the cap; the final path, or none after logging the failure.
std::optional<std::filesystem::path> write_incident_trace(const std::filesystem::path& folder,
                                                          const std::string& fingerprint,
                                                          const nlohmann::json& trace);

}  // namespace sivo::operator_::kernel
