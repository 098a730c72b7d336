// The operator's git and worktree tools as executor bodies: the git views (status, diff, log,
// blame) and the manual worktrees run their one command line through the sandboxed bash runner in
// the run's working folder; the worktree list, create and open calls go to the node's own routes on
// loopback carrying the bearer token of the run's account; the checkpoint tools answer with the
// fixed text because the run's phases take checkpoints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/result.h"
#include "operator/run/run_context.h"
#include "operator/tools/file_tool_paths.h"
#include "operator/tools/tool_node.h"
#include "sandbox/sandbox.h"

namespace sivo {
class HttpClient;
}

namespace sivo::operator_ {

struct GitToolServices {
  sandbox::ShellSandbox* sandbox = nullptr;  // none: every git command is refused
  std::filesystem::path data_dir;        // its private temporary root holds the manual worktrees
  HttpClient* http = nullptr;            // none: the loopback calls fail with a request error
  uint16_t api_port = 0;                 // the node's own server port
  // Where the run account's bearer for the node's own routes comes from; none: the calls go
  // without one.
  ToolNode* node = nullptr;
};

bool is_git_tool(std::string_view name);

// `anchor` is the folder the git commands run in; `working_root` the folder they may write.
// A path argument is resolved in the file tools' `scope` (the path to use, or a refusal text).
std::string run_git_tool(const GitToolServices& services, RunContext& run, std::string_view name,
                         const nlohmann::json& args, const std::filesystem::path& anchor,
                         const std::filesystem::path& working_root, const FileToolScope& scope);

}  // namespace sivo::operator_
