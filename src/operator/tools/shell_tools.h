// The operator's shell tools: `bash` (one command in the foreground under a time limit, or as a
// background job), `monitor` (a short command whose output comes back as it is) and `sleep` (a
// bounded pause that a cancel ends). Each screens the command first; a refused command never runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/time.h"
#include "operator/run/run_context.h"
#include "operator/shell/background_shell.h"
#include "operator/tools/tool_node.h"
#include "sandbox/sandbox.h"

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

struct ShellToolServices {
  sandbox::ShellSandbox& sandbox;
  BackgroundShellJobs& jobs;
  Clock& clock;
  db::Database* db = nullptr;  // where screen refusals are audited; none: not recorded
  bool permissions_bypass = false;
  std::string home;                 // what "~/" names in written paths
  std::filesystem::path temp_root;  // the node's private temporary root (build caches); empty: none
  // Whether the command's sandbox shares the machine's network; false: a network namespace with
  // nothing in it, so no program the command starts reaches another machine or a local service.
  bool network = true;
  // Looks at the pictures a command had the node's image route make; none: no look.
  ToolNode* reviewer = nullptr;
};

bool is_shell_tool(std::string_view name);

// `anchor` is the folder the command runs in; `working_root` the folder it may write.
std::string run_shell_tool(const ShellToolServices& services, RunContext& run, std::string_view name,
                           const nlohmann::json& args, const std::filesystem::path& anchor,
                           const std::filesystem::path& working_root);

// The foreground limit of a `bash` call: `timeout_sec` or 120 s (600 s for cargo), at most 300 s
// (900 s for cargo); a background limit: `timeout_sec` or 3600 s, 0 becomes 1, at most 86400 s.
std::chrono::seconds bash_time_limit(const nlohmann::json& args, std::string_view command, bool background);

// Waits `duration` on `clock` unless the run is cancelled first (checked every 100 ms); true when it
// all passed.
bool sleep_unless_cancelled(Clock& clock, const RunContext& run, std::chrono::milliseconds duration);

}  // namespace sivo::operator_
