// The one entry for the system's git work: an argument list (as after the program name) and a
// repository path in, what git prints and whether it succeeded out. Most forms run in process on
// libgit2; the forms it cannot do (pathspec magic, intent-to-add, path-limited log, clean, the
// worktree subcommands, revision ranges, --stat and --binary) run the git command line behind the
// same entry, under a fixed safe environment. A form outside both is refused with a text saying so.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace sivo::http {
class BlockingPool;
}

namespace sivo::gitops {

// What a command that ran printed, and whether git would exit with status 0.
struct GitOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};

// The command's outcome, or an error text when it could not be carried out at all (unsupported
// form, missing argument, no repository, a library step failed). Error texts begin "gitops: ".
using GitResult = Result<GitOutput>;

// The author and committer of every commit a command creates, when forced.
struct GitIdentity {
  std::string name;
  std::string email;
};

// Who may steer the repository path: only internal callers may move it with a leading "-C".
enum class GitCaller { kInternal, kRoute };

struct GitCallOptions {
  std::optional<GitIdentity> identity;
  GitCaller caller = GitCaller::kInternal;
};

// Runs one command on the calling thread (file and library work, or a git child): call it from
// blocking work, never on an io thread. Commands on one repository run one at a time.
GitResult run_git_command(const std::filesystem::path& repo, const std::vector<std::string>& args,
                          const GitCallOptions& options = {});

// The same on the runtime's blocking pool in `pool_slot` (inline when the slot is empty); a task
// that throws gives "git task panicked: {}".
boost::asio::awaitable<GitResult> run_git_command_async(const std::atomic<http::BlockingPool*>& pool_slot,
                                                        std::filesystem::path repo,
                                                        std::vector<std::string> args);

// The command's stdout trimmed at both ends when it ran and succeeded; "" otherwise.
std::string git_stdout_or_empty(const std::filesystem::path& repo, const std::vector<std::string>& args);

// The identity of commits when none is forced or configured.
GitIdentity fixed_commit_identity();

}  // namespace sivo::gitops
