#include "gitops/git_command_line.h"

#include <fmt/format.h>

#include <chrono>

#include "core/process.h"
#include "gitops/git_lib.h"

namespace sivo::gitops {
namespace {

using GitConfigIteratorPtr = GitPtr<git_config_iterator, git_config_iterator_free>;

constexpr std::chrono::minutes kGitProgramTimeLimit{10};

bool wants_no_external_diff(const std::string& subcommand) {
  return subcommand == "diff" || subcommand == "show" || subcommand == "log";
}

}  // namespace

std::string command_running_config_key(const std::filesystem::path& repo) {
  auto r = discover_repository(repo);
  if (!r) return {};
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, r->get()) != 0) return {};
  ConfigPtr cfg(raw);
  git_config_iterator* it_raw = nullptr;
  if (git_config_iterator_glob_new(
          &it_raw, cfg.get(), "^(filter\\..+\\.(clean|smudge|process)|diff\\..+\\.(command|textconv))$") != 0)
    return {};
  GitConfigIteratorPtr it(it_raw);
  git_config_entry* entry = nullptr;
  if (git_config_next(&entry, it.get()) == 0 && entry && entry->name) return entry->name;
  return {};
}

GitResult run_git_program(const std::filesystem::path& repo, const std::string& subcommand,
                          const std::vector<std::string>& args) {
  // The repository is opened first: another user's repository is refused before git reads its
  // configuration, and the configuration is checked for keys that run programs.
  if (auto r = discover_repository(repo); !r) return std::unexpected(r.error());
  if (const std::string key = command_running_config_key(repo); !key.empty())
    return fail(
        fmt::format("gitops: the git command line is refused for this repository: its config sets {}, which "
                    "makes git run a "
                    "program",
                    key));
  const auto git = find_program("git");
  if (!git) return fail("gitops: the git program is not installed");
  ProcessSpec spec;
  spec.program = *git;
  spec.args = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", subcommand};
  if (wants_no_external_diff(subcommand)) {
    spec.args.push_back("--no-ext-diff");
    spec.args.push_back("--no-textconv");
  }
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.working_dir = repo;
  spec.allow_listed_env = true;
  spec.env = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  spec.time_limit = kGitProgramTimeLimit;
  auto outcome = run_process(spec);
  if (!outcome) return fail("gitops: " + outcome.error().message);
  if (outcome->err.find("detected dubious ownership") != std::string::npos)
    return fail(owner_refusal_text(repo));
  if (outcome->timed_out) return fail(fmt::format("gitops: git {} did not finish in time", subcommand));
  return GitOutput{std::move(outcome->out), std::move(outcome->err), outcome->exit_code == 0};
}

}  // namespace sivo::gitops
