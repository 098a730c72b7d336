#include "gitops/gitops.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/text.h"
#include "gitops/git_command_line.h"
#include "gitops/git_lib.h"
#include "http/blocking_pool.h"

namespace sivo::gitops {
namespace {

// One mutex per repository (by its git folder), so that two commands never race for its
// index.lock. Process-wide like the lock files it stands in front of: two nodes of one process
// working on one repository must wait for each other too. Entries are few and never removed.
class RepoLocks {
 public:
  static RepoLocks& instance() {
    static RepoLocks locks;
    return locks;
  }
  std::shared_ptr<std::mutex> for_key(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// The key of the repository that holds `repo`: its git folder, else the path as given (init).
std::string repo_lock_key(const std::filesystem::path& repo) {
  ensure_libgit2();
  GitBuf found;
  if (git_repository_discover(&found.buf, repo.c_str(), 1, nullptr) == 0) return found.text();
  std::error_code ec;
  auto abs = std::filesystem::weakly_canonical(repo, ec);
  return ec ? repo.string() : abs.string();
}

// A pathspec with magic (":(exclude)x", ":!x", ":^x", ":(top)x", ":/x"), which libgit2 does not know.
bool has_magic(const std::vector<std::string>& specs) {
  for (const auto& s : specs)
    if (s.size() >= 2 && s[0] == ':' && (s[1] == '(' || s[1] == '!' || s[1] == '^' || s[1] == '/'))
      return true;
  return false;
}

// The pathspecs of a command: after "--", and the positional arguments of the commands that take
// paths without it.
std::vector<std::string> pathspecs_of(const std::string& sub, const std::vector<std::string>& args) {
  const SplitArgs split = split_at_double_dash(args);
  std::vector<std::string> specs = split.pathspecs;
  if (sub == "add" || sub == "restore")
    for (const auto& a : split.flags)
      if (!a.starts_with('-')) specs.push_back(a);
  return specs;
}

size_t positional_count(const std::vector<std::string>& flags) {
  size_t n = 0;
  for (const auto& a : flags)
    if (!a.starts_with('-')) ++n;
  return n;
}

bool status_form_accepted(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.starts_with("--porcelain") || a == "--short" || a == "-s") return true;
  return false;
}

GitResult worktree_command(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  if (args.empty()) return fail("gitops: `git worktree` needs a subcommand");
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Every listing is the porcelain form, whatever flags came with it.
  if (sub == "list") return run_git_program(repo, "worktree", {"list", "--porcelain"});
  if (sub == "prune") {
    std::vector<std::string> pass = {"prune"};
    for (size_t i = 0; i < rest.size(); ++i) {
      const auto& a = rest[i];
      if (a == "-n" || a == "--dry-run" || a == "-v" || a == "--verbose" || a.starts_with("--expire=")) {
        pass.push_back(a);
      } else if (a == "--expire" && i + 1 < rest.size()) {
        pass.push_back(a);
        pass.push_back(rest[++i]);
      } else {
        return fail(fmt::format("gitops: `git worktree prune` flag {} not supported", a));
      }
    }
    return run_git_program(repo, "worktree", pass);
  }
  if (sub == "unlock" || sub == "remove") {
    std::vector<std::string> pass = {sub};
    bool path = false;
    for (const auto& a : rest) {
      if (a.starts_with('-')) {
        if (sub == "remove" && (a == "-f" || a == "--force")) {
          pass.push_back(a);
          continue;
        }
        return fail(fmt::format("gitops: `git worktree {}` flag {} not supported", sub, a));
      }
      path = true;
      pass.push_back(a);
    }
    if (!path) return fail(fmt::format("gitops: `git worktree {}` needs a path", sub));
    return run_git_program(repo, "worktree", pass);
  }
  if (sub == "add") {
    std::vector<std::string> pass = {"add"};
    bool path = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      const auto& a = rest[i];
      if (a == "-b" || a == "-B" || a == "--reason") {
        if (i + 1 >= rest.size())
          return fail(fmt::format("gitops: `git worktree add` flag {} needs a value", a));
        pass.push_back(a);
        pass.push_back(rest[++i]);
      } else if (a == "--lock" || a == "--detach") {
        pass.push_back(a);
      } else if (a.starts_with('-')) {
        return fail(fmt::format("gitops: `git worktree add` flag {} not supported", a));
      } else {
        path = true;
        pass.push_back(a);
      }
    }
    if (!path) return fail("gitops: `git worktree add` needs a path");
    return run_git_program(repo, "worktree", pass);
  }
  return fail(fmt::format("gitops: `git worktree {}` is not implemented yet", sub));
}

GitResult dispatch(const std::filesystem::path& repo, const std::string& sub,
                   const std::vector<std::string>& args, const std::optional<GitIdentity>& identity) {
  const bool magic = has_magic(pathspecs_of(sub, args));
  const SplitArgs split = split_at_double_dash(args);
  if (sub == "init") return do_init(repo, args);
  if (sub == "rev-parse") return do_rev_parse(repo, args);
  if (sub == "status") {
    if (magic && status_form_accepted(args)) return run_git_program(repo, "status", args);
    return do_status(repo, args);
  }
  if (sub == "add") {
    if (magic || has_arg(split.flags, "-N") || has_arg(split.flags, "--intent-to-add"))
      return run_git_program(repo, "add", args);
    return do_add(repo, args);
  }
  if (sub == "worktree") return worktree_command(repo, args);
  if (sub == "diff") {
    bool range = false;
    for (const auto& a : split.flags)
      range = range || (!a.starts_with('-') && a.find("..") != std::string::npos);
    if (magic || range || positional_count(split.flags) >= 2 || has_arg(split.flags, "--stat") ||
        has_arg(split.flags, "--binary"))
      return run_git_program(repo, "diff", args);
    return do_diff(repo, args);
  }
  if (sub == "log") {
    if (has_arg(args, "--oneline") && (positional_count(split.flags) > 0 || !split.pathspecs.empty()))
      return run_git_program(repo, "log", args);
    return do_log(repo, args);
  }
  if (sub == "commit") return do_commit(repo, args, identity);
  if (sub == "show") {
    if (magic || has_arg(split.flags, "--stat")) return run_git_program(repo, "show", args);
    return do_show(repo, args);
  }
  if (sub == "clean") {
    for (const auto& a : split.flags)
      if (a == "--interactive" ||
          (a.starts_with('-') && !a.starts_with("--") && a.find('i') != std::string::npos))
        return fail("gitops: `git clean` cannot be interactive");
    return run_git_program(repo, "clean", args);
  }
  if (sub == "branch") {
    // Deleting a branch by name runs the command line; a name that reads as a flag is refused.
    if (has_arg(split.flags, "-D") || has_arg(split.flags, "-d")) {
      for (const auto& a : split.flags)
        if (a.starts_with('-') && a != "-D" && a != "-d")
          return fail(fmt::format("gitops: `git branch` flag {} not supported with a delete", a));
      return run_git_program(repo, "branch", args);
    }
    return do_branch(repo, args);
  }
  if (sub == "revert") return do_revert(repo, args, identity);
  if (sub == "ls-files") {
    if (magic && has_arg(split.flags, "--others")) return run_git_program(repo, "ls-files", args);
    return do_ls_files(repo, args);
  }
  if (sub == "reset") {
    if (magic) return run_git_program(repo, "reset", args);
    return do_reset(repo, args);
  }
  if (sub == "restore") {
    if (magic) return run_git_program(repo, "restore", args);
    return do_restore(repo, args);
  }
  if (sub == "config") return do_config(repo, args);
  return fail(fmt::format(
      "gitops: `git {}` is not implemented yet (args: {}). Add it to gitops rather than reintroducing a git "
      "subprocess — see PORTABILITY_ONE_APP_PLAN.md",
      sub, quoted_list(args)));
}

}  // namespace

GitResult run_git_command(const std::filesystem::path& repo, const std::vector<std::string>& args,
                          const GitCallOptions& options) {
  std::filesystem::path where = repo;
  size_t i = 0;
  if (args.size() >= 2 && args[0] == "-C") {
    if (options.caller != GitCaller::kInternal)
      return fail("gitops: `-C` is not accepted here; the repository is fixed by the caller");
    where = args[1];
    i = 2;
  }
  std::optional<std::string> name, email;
  while (args.size() - i >= 2 && args[i] == "-c") {
    const std::string& v = args[i + 1];
    if (v.starts_with("user.name="))
      name = v.substr(10);
    else if (v.starts_with("user.email="))
      email = v.substr(11);
    i += 2;
  }
  std::optional<GitIdentity> identity = options.identity;
  if (!identity && name && email) identity = GitIdentity{*name, *email};
  if (i >= args.size()) return fail("git: no subcommand given");
  const std::string sub = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());

  const auto lock = RepoLocks::instance().for_key(repo_lock_key(where));
  std::lock_guard<std::mutex> hold(*lock);
  return dispatch(where, sub, rest, identity);
}

boost::asio::awaitable<GitResult> run_git_command_async(const std::atomic<http::BlockingPool*>& pool_slot,
                                                        std::filesystem::path repo,
                                                        std::vector<std::string> args) {
  auto work = [repo = std::move(repo), args = std::move(args)]() -> GitResult {
    try {
      return run_git_command(repo, args);
    } catch (const std::exception& e) {
      return fail(fmt::format("git task panicked: {}", e.what()));
    }
  };
  if (http::BlockingPool* pool = pool_slot.load()) {
    GitResult result = co_await http::run_blocking(*pool, std::move(work));
    co_return result;
  }
  co_return work();
}

std::string git_stdout_or_empty(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto r = run_git_command(repo, args);
  if (!r || !r->success) return {};
  return std::string(text::trim(r->stdout_text));
}

}  // namespace sivo::gitops
