#include "operator/tools/git_tools.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "gitops/git_tools.h"
#include "operator/shell/bash_tool.h"
#include "operator/shell/shell_runner.h"
#include "operator/text/tool_call_paths.h"
#include "operator/tools/local_api_tools.h"
#include "screens/tool_output_caps.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An integer argument; a whole number written as text counts too. Anything else is absent.
std::optional<int64_t> gittool_int_arg(const json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return std::numeric_limits<int64_t>::max();
    return it->get<int64_t>();
  }
  if (it->is_string()) {
    const std::string_view t = text::trim(it->get_ref<const std::string&>());
    if (t.empty() || t.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (const char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  }
  return std::nullopt;
}

bool gittool_bool_arg(const json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    const std::string v = text::ascii_lower(text::trim(it->get_ref<const std::string&>()));
    return v == "true" || v == "1" || v == "yes";
  }
  return false;
}

// One of the node's worktree routes, asked with the run account's bearer; the answer re-indented.
std::string worktree_route(const LocalApi& api, const char* method, std::string_view what,
                           const std::optional<json>& body, std::chrono::seconds limit) {
  const LocalAnswer answer = call_local_api(api, method, "/worktrees", body, limit);
  if (answer.transport_error)
    return fmt::format("Worktree {} request failed: {}", what, *answer.transport_error);
  // The worktrees are the device owner's: a run of another account is refused by the route, and
  // says so instead of passing the sign-in answer on as if it were the listing.
  if (answer.status == 401 || answer.status == 403)
    return fmt::format(
        "Error: worktree {} refused: the worktrees of this device are its owner's, and this run acts for "
        "another account (HTTP {})",
        what, answer.status);
  const auto parsed = parse_json_or_discarded(answer.body);
  if (parsed.is_discarded())
    return fmt::format("Worktree {} parse failed: the answer is not JSON ({} bytes)", what,
                       answer.body.size());
  return screens::truncate_tool_output(parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                                       false);
}

// The run account's bearer token without its "Bearer " scheme.
std::string account_bearer(const GitToolServices& s, const RunContext& run) {
  if (s.node == nullptr) return {};
  const std::string header = s.node->operator_authorization(run.account_id);
  constexpr std::string_view kScheme = "Bearer ";
  return header.starts_with(kScheme) ? header.substr(kScheme.size()) : std::string();
}

// The node's own API as the run's account asks it.
LocalApi worktree_api(HttpClient& client, const GitToolServices& s, const RunContext& run) {
  const std::string bearer = account_bearer(s, run);
  return LocalApi{client, s.api_port, bearer.empty() ? std::string() : "Bearer " + bearer};
}

}  // namespace

bool is_git_tool(std::string_view name) {
  for (const auto tool :
       {"git_status", "git_diff", "git_log", "git_blame", "list_worktrees", "create_worktree",
        "open_worktree", "worktree_create", "worktree_delete", "save_checkpoint", "restore_checkpoint"}) {
    if (name == tool) return true;
  }
  return false;
}

std::string run_git_tool(const GitToolServices& s, RunContext& run, std::string_view name, const json& args,
                         const fs::path& anchor, const fs::path& working_root, const FileToolScope& scope) {
  const auto resolve = [&scope](std::string_view path) { return resolve_file_tool_path(scope, path); };
  if (name == "save_checkpoint" || name == "restore_checkpoint")
    return std::string(gitops::kCheckpointToolText);

  if (name == "list_worktrees" || name == "create_worktree" || name == "open_worktree") {
    HttpClient* client = s.http;
    if (name == "open_worktree") {
      if (anchor.empty()) return "[open_worktree] ERROR: this run has no working folder; nothing was opened.";
      const std::string raw = call_text_arg(args, "path");
      if (text::trim(raw).empty()) return "Error: path is required";
      const auto folder = resolve(raw);
      if (!folder) return folder.error().message;
      if (client == nullptr) return "Editor request failed: the node's own API is not reachable";
      return run_open_editor_tool(worktree_api(*client, s, run), folder->string(), 0, 0);
    }
    if (name == "list_worktrees") {
      if (client == nullptr) return "Worktree list request failed: the node's own API is not reachable";
      return worktree_route(worktree_api(*client, s, run), "GET", "list", std::nullopt,
                            std::chrono::seconds(8));
    }
    const std::string worktree_name = call_text_arg(args, "name");
    if (text::trim(worktree_name).empty()) return "Error: worktree name is required";
    if (client == nullptr) return "Worktree create request failed: the node's own API is not reachable";
    return worktree_route(worktree_api(*client, s, run), "POST", "create",
                          json{{"branch", call_text_arg(args, "branch")}, {"name", worktree_name}},
                          std::chrono::seconds(15));
  }

  if (anchor.empty())
    return "[" + std::string(name) + "] ERROR: this run has no working folder; no git command ran.";

  // Every git command line runs through the sandboxed bash runner in the anchor folder.
  std::vector<std::filesystem::path> writable;
  const gitops::ShellToolRunner runner = [&](const std::string& command, std::chrono::seconds limit) {
    if (s.sandbox == nullptr) return bash_refusal_text(command, "");
    BashToolRequest request{command,        command,      anchor, limit, run.cancel_token(),
                            run.account_id, working_root, nullptr};
    // The git views and local worktrees read and write this machine only.
    request.network = false;
    request.writable_extras = writable;
    return run_bash_tool(*s.sandbox, request);
  };

  if (name == "git_status") return gitops::run_git_status_tool(runner);
  if (name == "git_diff") return gitops::run_git_diff_tool(runner, gittool_bool_arg(args, "staged"));
  if (name == "git_log") return gitops::run_git_log_tool(runner, gittool_int_arg(args, "count"));
  if (name == "git_blame") {
    const std::string raw = call_text_arg(args, "file");
    if (text::trim(raw).empty()) return "Error: file is required for git_blame";
    const auto file = resolve(raw);
    if (!file) return file.error().message;
    return gitops::run_git_blame_tool(runner, file->string(), gittool_int_arg(args, "start_line"),
                                      gittool_int_arg(args, "end_line"));
  }

  // The manual worktrees live in the node's private temporary root, never the shared /tmp.
  if (s.data_dir.empty())
    return "Error: worktrees need the node's private temporary folder, and there is none.";
  const auto temp_root = ensure_private_temp_root(s.data_dir);
  if (!temp_root)
    return "Error: worktrees need the node's private temporary folder: " + temp_root.error().message;
  const std::string branch = call_text_arg(args, "branch");
  // Our own worktree command (not the model's) makes and removes its folder there.
  writable.push_back(*temp_root);
  if (name == "worktree_create") return gitops::run_worktree_create_tool(runner, *temp_root, branch);
  return gitops::run_worktree_delete_tool(runner, *temp_root, branch);
}

}  // namespace sivo::operator_
