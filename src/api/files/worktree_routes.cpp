#include "api/files/worktree_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/common/route_rows.h"
#include "api/files/route_kit.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"
#include "core/workspace_roots.h"
#include "files/paths/path_rule.h"
#include "files/projects/worktrees.h"
#include "gitops/gitops.h"
#include "http/query_params.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

// The repository: the node's own, or `repo_path` through the path rule; else the refusal.
Result<fs::path> repository(const FilesDeps& deps, std::string_view repo_path) {
  if (text::trim(repo_path).empty()) return workspace_repo_root(*deps.env);
  auto allowed = sf::resolve_workspace_path(repo_path, WorkspaceAccess::worktree, rule_of(deps));
  if (!allowed) return std::unexpected(allowed.error());
  return allowed->path();
}

std::string failure_text(const gitops::GitResult& result) {
  return result ? result->stderr_text : result.error().message;
}

Awaitable list(http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  auto repo = repository(deps, query.get("repo_path").value_or(""));
  if (!repo) co_return answer({{"ok", false}, {"detail", repo.error().message}, {"items", json::array()}});
  // Named before the await: a braced list inside an awaited call is destroyed twice by g++ 12.
  std::vector<std::string> args{"worktree", "list", "--porcelain"};
  fs::path where = *repo;
  const gitops::GitResult listed =
      co_await gitops::run_git_command_async(*deps.blocking_pool, std::move(where), std::move(args));
  if (!listed || !listed->success)
    co_return answer(
        {{"detail", failure_text(listed)}, {"items", json::array()}, {"repo_root", repo->string()}});
  co_return answer({{"repo_root", repo->string()},
                    {"worktree_root", worktrees_dir(*repo).string()},
                    {"items", sf::parse_worktree_list(listed->stdout_text)}});
}

Awaitable create(http::Request& request, const FilesDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  const json& body = std::get<json>(parsed);
  auto repo = repository(deps, trimmed_text_member(body, "repo_path"));
  if (!repo) co_return answer({{"ok", false}, {"detail", repo.error().message}});
  auto name = sf::validate_worktree_name(trimmed_text_member(body, "name"));
  if (!name) co_return answer({{"ok", false}, {"detail", name.error().message}});
  const std::string branch = trimmed_text_member(body, "branch");
  if (!branch.empty())
    if (auto checked = sf::validate_worktree_branch(branch); !checked)
      co_return answer({{"ok", false}, {"detail", checked.error().message}});
  const fs::path folder = worktrees_dir(*repo) / *name;
  std::error_code ec;
  fs::create_directories(worktrees_dir(*repo), ec);
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found)
    co_return answer(
        {{"ok", true}, {"path", folder.string()}, {"name", *name}, {"message", "worktree already exists"}});
  std::vector<std::string> args{"worktree", "add"};
  if (branch.empty()) {
    args.push_back("--detach");
  } else {
    args.push_back("-b");
    args.push_back(branch);
  }
  args.push_back(folder.string());
  args.push_back("HEAD");
  fs::path where = *repo;
  const gitops::GitResult added =
      co_await gitops::run_git_command_async(*deps.blocking_pool, std::move(where), std::move(args));
  if (!added || !added->success)
    co_return answer({{"ok", false}, {"detail", failure_text(added)}, {"path", folder.string()}});
  co_return answer({{"ok", true},
                    {"name", *name},
                    {"branch", branch.empty() ? json(nullptr) : json(branch)},
                    {"path", folder.string()},
                    {"stdout", added->stdout_text}});
}

Awaitable remove(http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  auto name = sf::validate_worktree_name(request.param("name").value_or(""));
  if (!name) co_return answer({{"ok", false}, {"detail", name.error().message}});
  auto repo = repository(deps, query.get("repo_path").value_or(""));
  if (!repo) co_return answer({{"ok", false}, {"detail", repo.error().message}});
  const fs::path folder = worktrees_dir(*repo) / *name;
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found)
    co_return answer({{"ok", false}, {"detail", "worktree not found"}, {"path", folder.string()}});
  std::vector<std::string> args{"worktree", "remove", "--force", folder.string()};
  fs::path where = *repo;
  const gitops::GitResult removed =
      co_await gitops::run_git_command_async(*deps.blocking_pool, std::move(where), std::move(args));
  if (!removed || !removed->success)
    co_return answer({{"ok", false}, {"detail", failure_text(removed)}, {"path", folder.string()}});
  co_return answer({{"ok", true}, {"path", folder.string()}});
}

}  // namespace

server::RouteTable worktree_routes(const std::shared_ptr<const FilesDeps>& deps) {
  using common::with_deps;
  const auto access = server::RouteAccess::owner_sign_in;
  const common::PlainRow rows[] = {
      {"GET", "/worktrees", with_deps(deps, list)},
      {"POST", "/worktrees", with_deps(deps, create)},
      {"DELETE", "/worktrees/{name}", with_deps(deps, remove)},
  };
  return common::rows_with_access(access, rows);
}

}  // namespace sivo::api::files
