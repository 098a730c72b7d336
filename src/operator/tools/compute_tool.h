// The operator's `compute` tool (also named `python`): a Python snippet runs in a throw-away work
// folder in the node's private temporary root, inside the strongest network sandbox the machine
// offers, with a cleared environment, resource limits (address space, processes, file size, CPU
// time), no new privileges, a short time limit and capped output; the answer is a JSON record of
// the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/time.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {

inline constexpr size_t kComputeStreamCap = 65536;

inline constexpr std::string_view kComputeIsolationCaveat =
    "[compute isolation caveat] No usable bwrap/firejail/unshare network sandbox was available to this "
    "process; "
    "network is not kernel-blocked. Proxy env is cleared and resource limits still apply.\n";

inline constexpr std::string_view kPythonUnavailableText =
    "Python is not available in this device runtime. Use other languages, the app's own tools, or "
    "server-side APIs "
    "instead.";

// The label of an isolation level (0 bubblewrap ... 4 network opted in).
std::string compute_isolation_label(int level);

// `<temp_root>/sivo-compute-{pid}-{nanoseconds since 1970 on `clock`, the node's}-{8 random hex}`.
std::filesystem::path compute_workdir_path(const std::filesystem::path& temp_root, const Clock& clock);

// The captured bytes decoded (invalid UTF-8 replaced), with the cap note when cut.
std::string capped_output_text(std::string_view bytes, bool truncated);

// The tool body. `temp_root` is the node's private temporary root; `clock` (the node's) names the
// work folder and measures the run; `env` gives PATH (to find the sandbox programs) and the
// interpreter.
std::string run_compute_tool(const nlohmann::json& args, const std::filesystem::path& temp_root,
                             const RunContext& run, const Clock& clock,
                             const Env& env = ProcessEnv::instance());

}  // namespace sivo::operator_
