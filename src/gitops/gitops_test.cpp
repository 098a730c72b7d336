// The git interpreter against the git program on real repositories: read forms compared byte for
// byte, changing forms on twin repositories compared by their state, and the safety rules of the
// command-line forms.
#include "gitops/gitops.h"

#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "gitops/testing/git_fixture.h"
#include "http/blocking_pool.h"

namespace sivo::gitops {
namespace {

namespace fs = std::filesystem;
using testing::GitFixture;
using testing::run_real_git;
using testing::working_files;
using testing::write_text;

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    const size_t j = line.find(' ', i);
    out.push_back(line.substr(i, j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// Every read form: gitops and git print the same bytes and agree on success.
TEST(GitopsReadForms, MatchTheGitProgramByteForByte) {
  GitFixture f;
  const std::vector<std::string> forms = {
      // in process
      "rev-parse HEAD", "rev-parse HEAD~1", "rev-parse --verify HEAD", "rev-parse --show-toplevel",
      "rev-parse --abbrev-ref HEAD", "rev-parse --is-inside-work-tree", "branch --show-current",
      "status --porcelain --untracked-files=all", "status --porcelain -z --untracked-files=all",
      "status --short -uall", "status -s -uno", "status --porcelain=v1 -z --untracked-files=all",
      "status --porcelain -uall -- dir", "status --porcelain -uall -- *.txt",
      "ls-files --others --exclude-standard", "ls-files --others --exclude-standard -z",
      "ls-files --others --exclude-standard -- u", "diff", "diff --cached HEAD", "diff HEAD",
      "diff --name-only HEAD", "diff -z --name-only HEAD", "diff -U0", "diff --unified=1 HEAD -- a.txt",
      "diff HEAD~2", "diff --cached HEAD -- e.txt", "show --format= HEAD", "show --format= -U0 HEAD -- *.py",
      "show HEAD:dir/c.py", "show --format= HEAD~1", "show --format= HEAD~2", "log --oneline",
      "log --oneline -2", "log --oneline -0", "config user.name", "config no.such", "rev-parse HEAD:a.txt",
      // command line
      "diff HEAD~2..HEAD", "diff HEAD~2 HEAD", "diff --stat HEAD~1", "diff --binary HEAD~2 HEAD",
      "show --stat --format= HEAD", "log --oneline -- a.txt", "log --oneline HEAD~1",
      "status --porcelain -uall -- . :(exclude)dir", "status --porcelain -uall -- :!u",
      "ls-files --others --exclude-standard -- :^u", "diff HEAD -- :!a.txt"};
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    const auto args = split_words(form);
    const auto mine = run_git_command(f.repo, args);
    ASSERT_TRUE(mine) << mine.error().message;
    const auto theirs = run_real_git(f.repo, args);
    EXPECT_EQ(mine->stdout_text, theirs.out);
    EXPECT_EQ(mine->success, theirs.exit_code == 0) << theirs.err;
  }
}

// The texts the in-process forms fix on purpose, beside what git prints.
TEST(GitopsReadForms, FixedTextsOfTheInProcessForms) {
  GitFixture f;
  struct Case {
    std::string form, expected_stdout;
    bool success;
  };
  const std::string head = run_real_git(f.repo, {"rev-parse", "HEAD"}).out;
  const Case cases[] = {
      // Each file of an untracked folder is its own line, without -uall too.
      {"status --porcelain", " M a.txt\nD  b.txt\nAM e.txt\n?? f.txt\n?? u/one.txt\n?? u/two.txt\n", true},
      // The branch header carries no ahead/behind counts; version 2 prints version 1.
      {"status --porcelain -b -uno", "## main\n M a.txt\nD  b.txt\nAM e.txt\n", true},
      {"status --porcelain=v2 -uno", " M a.txt\nD  b.txt\nAM e.txt\n", true},
      // Ignored files stay out even without --exclude-standard.
      {"ls-files --others", "f.txt\nu/one.txt\nu/two.txt\n", true},
      {"rev-parse nosuch", "", false},
      {"log --oneline -1", head.substr(0, 7) + " third\n", true},
      // Bare `add` stages everything.
      {"add", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const auto mine = run_git_command(f.repo, split_words(c.form));
    ASSERT_TRUE(mine) << mine.error().message;
    EXPECT_EQ(mine->success, c.success);
    EXPECT_EQ(mine->stdout_text, c.expected_stdout);
  }
  EXPECT_EQ(run_real_git(f.repo, {"status", "--porcelain"}).out,
            "M  a.txt\nD  b.txt\nA  e.txt\nA  f.txt\nA  u/one.txt\nA  u/two.txt\n");
  // show without --format= prints the patch without git's header.
  const auto show = run_git_command(f.repo, {"show", "HEAD"});
  ASSERT_TRUE(show);
  EXPECT_EQ(show->stdout_text, run_real_git(f.repo, {"show", "--format=", "HEAD"}).out);
  // init prints its line even with -q.
  sivo::testing::TempDir fresh;
  const auto init = run_git_command(fresh.path() / "new", {"init", "-q"});
  ASSERT_TRUE(init);
  EXPECT_EQ(init->stdout_text,
            "Initialized empty Git repository in " + (fresh.path() / "new/.git/").string() + "\n");
}

TEST(GitopsReadForms, StatusPrintsUnmergedCodesOfAConflict) {
  GitFixture f(false);
  f.git({"checkout", "-q", "-b", "other"});
  f.write("a.txt", "theirs\n");
  f.write("both.txt", "theirs\n");
  f.git({"rm", "-q", "b.txt"});
  f.git({"add", "-A"});
  f.git({"commit", "-q", "-m", "other"});
  f.git({"checkout", "-q", "main"});
  f.write("a.txt", "ours\n");
  f.write("both.txt", "ours\n");
  f.write("b.txt", "changed on main\n");
  f.git({"add", "-A"});
  f.git({"commit", "-q", "-m", "main side"});
  f.git({"merge", "-q", "other"});
  for (const char* form : {"status --porcelain", "status --porcelain -z"}) {
    SCOPED_TRACE(form);
    const auto mine = run_git_command(f.repo, split_words(form));
    ASSERT_TRUE(mine) << mine.error().message;
    EXPECT_EQ(mine->stdout_text, run_real_git(f.repo, split_words(form)).out);
  }
  EXPECT_NE(run_git_command(f.repo, {"status", "--porcelain"})->stdout_text.find("UU a.txt\n"),
            std::string::npos);
}

// The state two repositories are in, as git sees it.
struct RepoState {
  std::string status, index, head_tree;
  std::map<std::string, std::string> files;
  bool operator==(const RepoState&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RepoState& s) {
  return os << "status:\n" << s.status << "\nindex:\n" << s.index << "\nhead tree: " << s.head_tree;
}
RepoState repo_state(const fs::path& repo) {
  return {run_real_git(repo, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}).out,
          run_real_git(repo, {"ls-files", "-s"}).out, run_real_git(repo, {"rev-parse", "HEAD^{tree}"}).out,
          working_files(repo)};
}

TEST(GitopsChangingForms, LeaveTheSameStateAsTheGitProgram) {
  const std::vector<std::string> forms = {"add -A",
                                          "add .",
                                          "add a.txt",
                                          "add -A -- u",
                                          "commit -m x",
                                          "commit -am fix",
                                          "commit -a -m a -m b",
                                          "restore --staged .",
                                          "restore a.txt",
                                          "restore e.txt",
                                          "restore --staged e.txt",
                                          "restore --worktree --staged .",
                                          "reset --hard",
                                          "reset --soft HEAD~1",
                                          "reset HEAD~1",
                                          "reset",
                                          "reset HEAD -- e.txt",
                                          "reset HEAD~1 -- a.txt",
                                          "clean -f",
                                          "clean -fd",
                                          "clean -fdx",
                                          "clean -fdq -- u",
                                          "clean -n",
                                          "add -A -N -- . :(exclude)u",
                                          "add -N f.txt"};
  const GitFixture original;
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    GitFixture mine_side(GitFixture::CopyOf{original}), git_side(GitFixture::CopyOf{original});
    const auto args = split_words(form);
    const auto mine = run_git_command(mine_side.repo, args);
    ASSERT_TRUE(mine) << mine.error().message;
    const auto theirs = run_real_git(git_side.repo, args);
    EXPECT_EQ(mine->success, theirs.exit_code == 0) << theirs.err << mine->stderr_text;
    EXPECT_EQ(repo_state(mine_side.repo), repo_state(git_side.repo));
  }
}

// The messages are the commit's paragraphs exactly as given; a flag-looking "--message=" is no message.
TEST(GitopsChangingForms, CommitMessageIsTheJoinedMessages) {
  GitFixture f;
  ASSERT_TRUE(run_git_command(f.repo, {"add", "-A"}));
  const auto commit = run_git_command(f.repo, {"commit", "-m", "a ", "--message", "b"});
  ASSERT_TRUE(commit) << commit.error().message;
  ASSERT_TRUE(commit->success) << commit->stderr_text;
  const std::string raw = run_real_git(f.repo, {"cat-file", "commit", "HEAD"}).out;
  EXPECT_TRUE(raw.ends_with("\n\na \n\nb")) << raw;
  const auto flag_only = run_git_command(f.repo, {"commit", "--message=x"});
  ASSERT_FALSE(flag_only);
  EXPECT_EQ(flag_only.error().message, "gitops: `git commit` needs a message");
}

TEST(GitopsChangingForms, CommitAndRevertMakeTheSameTrees) {
  GitFixture mine_side, git_side;
  ASSERT_TRUE(run_git_command(mine_side.repo, {"add", "-A"}));
  run_real_git(git_side.repo, {"add", "-A"});
  const auto commit = run_git_command(mine_side.repo, {"-c", "user.name=A", "-c", "user.email=a@x", "commit",
                                                       "-q", "--no-verify", "-m", "checkpoint"});
  ASSERT_TRUE(commit) << commit.error().message;
  EXPECT_EQ(commit->stdout_text, run_real_git(mine_side.repo, {"rev-parse", "HEAD"}).out);
  EXPECT_EQ(run_real_git(mine_side.repo, {"log", "-1", "--format=%an <%ae>|%B"}).out,
            "A <a@x>|checkpoint\n");
  run_real_git(git_side.repo, {"commit", "-q", "-m", "checkpoint"});
  EXPECT_EQ(repo_state(mine_side.repo), repo_state(git_side.repo));

  const auto again = run_git_command(mine_side.repo, {"commit", "-m", "x"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->success);
  EXPECT_EQ(again->stderr_text, "nothing to commit, working tree clean\n");

  const auto revert = run_git_command(mine_side.repo, {"revert", "HEAD~2"});
  ASSERT_TRUE(revert) << revert.error().message;
  ASSERT_TRUE(revert->success) << revert->stderr_text;
  run_real_git(git_side.repo, {"revert", "--no-edit", "HEAD~2"});
  EXPECT_EQ(repo_state(mine_side.repo), repo_state(git_side.repo));
  const std::string message = run_real_git(mine_side.repo, {"log", "-1", "--format=%B"}).out;
  EXPECT_TRUE(message.starts_with("Revert \"second: add c\"\n\nThis reverts commit ")) << message;
}

TEST(GitopsChangingForms, ResetOfNamedPathsKeepsOtherStagedFilesAndHardWithPathsIsRefused) {
  GitFixture f;
  f.git({"add", "a.txt"});
  const auto reset = run_git_command(f.repo, {"reset", "HEAD", "--", "a.txt"});
  ASSERT_TRUE(reset && reset->success);
  EXPECT_EQ(run_real_git(f.repo, {"diff", "--cached", "--name-only"}).out, "b.txt\ne.txt\n");
  const auto hard = run_git_command(f.repo, {"reset", "--hard", "HEAD", "--", "a.txt"});
  ASSERT_TRUE(hard);
  EXPECT_FALSE(hard->success);
  EXPECT_EQ(hard->stderr_text, "fatal: Cannot do hard reset with paths.\n");
  EXPECT_EQ(run_real_git(f.repo, {"reset", "--hard", "HEAD", "--", "a.txt"}).exit_code == 0, hard->success);
  EXPECT_EQ(sivo::testing::read_file(f.repo / "a.txt"), "one\ntwo\nthree\nFOUR\nfive\nsix\nseven\neight\n");
}

TEST(GitopsCommandLine, ExcludePathspecLeavesTheFolderOutAndBinaryDiffApplies) {
  GitFixture f(false);
  f.write("node_modules/pkg/index.js", "x\n");
  f.write("new.txt", "n\n");
  const auto add = run_git_command(f.repo, {"add", "-A", "-N", "--", ".", ":(exclude)node_modules"});
  ASSERT_TRUE(add && add->success) << (add ? add->stderr_text : add.error().message);
  const std::string listed = run_real_git(f.repo, {"ls-files"}).out;
  EXPECT_NE(listed.find("new.txt"), std::string::npos);
  EXPECT_EQ(listed.find("node_modules"), std::string::npos);

  // A binary change from the first commit on applies to a checkout of that commit.
  GitFixture g(false);
  const std::string first = run_real_git(g.repo, {"rev-list", "--max-parents=0", "HEAD"}).out.substr(0, 40);
  g.write("bin.dat", std::string("\x00\x09changed\x00", 10));
  g.git({"commit", "-q", "-am", "binary change"});
  const auto patch = run_git_command(g.repo, {"diff", first + "..HEAD", "--binary"});
  ASSERT_TRUE(patch && patch->success);
  EXPECT_NE(patch->stdout_text.find("GIT binary patch"), std::string::npos);
  GitFixture h(false);
  h.git({"reset", "-q", "--hard", first});
  write_text(h.repo / "change.patch", patch->stdout_text);
  EXPECT_EQ(run_real_git(h.repo, {"apply", "--index", "change.patch"}).exit_code, 0);
  fs::remove(h.repo / "change.patch");
  EXPECT_EQ(run_real_git(h.repo, {"write-tree"}).out, run_real_git(g.repo, {"rev-parse", "HEAD^{tree}"}).out);
}

TEST(GitopsCommandLine, CleanRemovesNestedRepositoriesOnlyWhenForcedTwice) {
  for (const char* form : {"clean -fd", "clean -ffd", "clean -fdx"}) {
    SCOPED_TRACE(form);
    GitFixture mine_side(false), git_side(false);
    for (auto* side : {&mine_side, &git_side}) {
      side->write("nested/inner.txt", "i\n");
      run_real_git(side->repo / "nested", {"init", "-q"});
      side->write("loose/file.txt", "l\n");
      side->write("y.log", "ignored\n");
    }
    const auto mine = run_git_command(mine_side.repo, split_words(form));
    ASSERT_TRUE(mine) << mine.error().message;
    const auto theirs = run_real_git(git_side.repo, split_words(form));
    EXPECT_EQ(mine->stdout_text, theirs.out);
    EXPECT_EQ(working_files(mine_side.repo), working_files(git_side.repo));
    EXPECT_EQ(fs::exists(mine_side.repo / "nested"), std::string(form) != "clean -ffd");
  }
}

TEST(GitopsCommandLine, WorktreesAddDetachedFailCleanlyAndRunNoHooks) {
  GitFixture f(false);
  sivo::testing::TempDir place;
  // A hook that would leave a mark if git ran it.
  const fs::path mark = place.path() / "hook-ran";
  write_text(f.repo / ".git/hooks/post-checkout", "#!/bin/sh\ntouch '" + mark.string() + "'\n");
  fs::permissions(f.repo / ".git/hooks/post-checkout", fs::perms::owner_all);

  const fs::path detached = place.path() / "wt-detached";
  const auto add = run_git_command(f.repo, {"worktree", "add", "--detach", detached.string(), "HEAD~2"});
  ASSERT_TRUE(add) << add.error().message;
  ASSERT_TRUE(add->success) << add->stderr_text;
  EXPECT_EQ(run_real_git(detached, {"rev-parse", "HEAD"}).out,
            run_real_git(f.repo, {"rev-parse", "HEAD~2"}).out);
  EXPECT_FALSE(fs::exists(detached / "dir/c.py"));
  EXPECT_FALSE(fs::exists(mark));

  const fs::path locked = place.path() / "wt-locked";
  ASSERT_TRUE(
      run_git_command(f.repo, {"worktree", "add", "--lock", "--reason", "busy", locked.string(), "-b", "fix"})
          ->success);
  const auto list = run_git_command(f.repo, {"worktree", "list", "--porcelain"});
  ASSERT_TRUE(list && list->success);
  EXPECT_EQ(list->stdout_text, run_real_git(f.repo, {"worktree", "list", "--porcelain"}).out);
  EXPECT_NE(list->stdout_text.find("worktree " + detached.string() + "\nHEAD "), std::string::npos);
  EXPECT_NE(list->stdout_text.find("detached\n"), std::string::npos);
  EXPECT_NE(list->stdout_text.find("branch refs/heads/fix\nlocked busy\n"), std::string::npos);

  // Adding again on the existing branch fails and leaves no folder and no registration behind.
  const fs::path again = place.path() / "wt-again";
  const auto failed = run_git_command(f.repo, {"worktree", "add", again.string(), "-b", "fix"});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_FALSE(fs::exists(again));
  EXPECT_EQ(run_git_command(f.repo, {"worktree", "list"})->stdout_text, list->stdout_text);

  EXPECT_TRUE(
      run_git_command(f.repo, {"worktree", "remove", "--force", "--force", locked.string()})->success);
  EXPECT_FALSE(fs::exists(locked));

  struct Refusal {
    std::vector<std::string> args;
    std::string text;
  };
  const Refusal refusals[] = {
      {{"worktree"}, "gitops: `git worktree` needs a subcommand"},
      {{"worktree", "lock", detached.string()}, "gitops: `git worktree lock` is not implemented yet"},
      {{"worktree", "add", "-q", "x"}, "gitops: `git worktree add` flag -q not supported"},
      {{"worktree", "add"}, "gitops: `git worktree add` needs a path"},
      {{"status"},
       "gitops: only `git status --porcelain` is implemented; the human-readable format is deliberately "
       "unsupported because nothing should be parsing it"},
      {{"log"},
       "gitops: only `git log --oneline [-N]` is implemented; add other formats to gitops rather than "
       "reintroducing a git subprocess"},
      {{"push", "origin"},
       "gitops: `git push` is not implemented yet (args: [\"origin\"]). Add it to gitops rather "
       "than reintroducing a git subprocess — see PORTABILITY_ONE_APP_PLAN.md"},
      {{"-c", "user.name=x"}, "git: no subcommand given"},
      {{"config", "core.hooksPath", "/tmp/x"},
       "gitops: `git config core.hooksPath` cannot be written; only user.name and user.email can"},
      {{"clean", "-fi"}, "gitops: `git clean` cannot be interactive"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text);
    const auto out = run_git_command(f.repo, r.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, r.text);
  }
}

TEST(GitopsCommandLine, ACommandRunningConfigKeyRefusesTheCommandLine) {
  for (const char* key : {"filter.lfs.clean", "filter.x.process", "diff.pdf.textconv", "diff.tool.command"}) {
    SCOPED_TRACE(key);
    GitFixture f(false);
    f.git({"config", key, "touch pwned"});
    const auto out = run_git_command(f.repo, {"clean", "-n"});
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message.find(key), std::string::npos) << out.error().message;
    EXPECT_TRUE(out.error().message.starts_with("gitops: "));
    // The in-process forms go on: they run no filters or drivers.
    EXPECT_TRUE(run_git_command(f.repo, {"status", "--porcelain"})->success);
  }
}

TEST(GitopsOwner, AnotherUsersRepositoryGivesTheOwnerTextUntilTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a repository to another user needs root";
  GitFixture f(false);
  ASSERT_EQ(::chown(f.repo.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((f.repo / ".git").c_str(), 65534, 65534), 0);
  const std::string text =
      "gitops: " + f.repo.string() + " is owned by another user; add it to safe.directory to trust it";
  for (const auto& args : std::vector<std::vector<std::string>>{{"status", "--porcelain"},
                                                                {"rev-parse", "HEAD"},
                                                                {"clean", "-n"},
                                                                {"log", "--oneline", "--", "a.txt"}}) {
    const auto out = run_git_command(f.repo, args);
    ASSERT_FALSE(out) << args[0];
    EXPECT_EQ(out.error().message, text);
  }
  // safe.directory in the global configuration (under a home of the test's own) trusts it.
  sivo::testing::TempDir home;
  write_text(home.path() / ".gitconfig", "[safe]\n\tdirectory = " + f.repo.string() + "\n");
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.path().c_str()), 0);
  const char* old_home = ::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  const auto trusted = run_git_command(f.repo, {"rev-parse", "HEAD"});
  const auto trusted_cli = run_git_command(f.repo, {"log", "--oneline", "--", "a.txt"});
  ::setenv("HOME", saved.c_str(), 1);
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, nullptr);
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_TRUE(trusted->success);
  ASSERT_TRUE(trusted_cli) << trusted_cli.error().message;
  EXPECT_TRUE(trusted_cli->success);
}

TEST(GitopsConcurrency, CommitsAtOnceOnOneRepositoryAllLand) {
  GitFixture f(false);
  constexpr int kRounds = 10;
  std::vector<std::string> errors[2];
  auto worker = [&](int who) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = "w" + std::to_string(who) + "_" + std::to_string(i) + ".txt";
      write_text(f.repo / name, name);
      const auto add = run_git_command(f.repo, {"add", name});
      if (!add) errors[who].push_back(add.error().message);
      const auto commit = run_git_command(f.repo, {"commit", "-m", name});
      if (!commit) errors[who].push_back(commit.error().message);
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_TRUE(errors[0].empty() && errors[1].empty()) << (errors[0].empty() ? errors[1][0] : errors[0][0]);
  const std::string tree = run_real_git(f.repo, {"ls-tree", "--name-only", "HEAD"}).out;
  for (int who = 0; who < 2; ++who)
    for (int i = 0; i < kRounds; ++i)
      EXPECT_NE(tree.find("w" + std::to_string(who) + "_" + std::to_string(i) + ".txt"), std::string::npos);
  EXPECT_EQ(run_real_git(f.repo, {"status", "--porcelain"}).out, "");
}

TEST(GitopsEntry, PreambleAndCallerRules) {
  GitFixture f(false);
  sivo::testing::TempDir elsewhere;
  const auto moved =
      run_git_command(elsewhere.path(), {"-C", f.repo.string(), "rev-parse", "--show-toplevel"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->stdout_text, f.repo.string() + "\n");
  const auto refused =
      run_git_command(f.repo, {"-C", "/", "status", "--porcelain"}, {.caller = GitCaller::kRoute});
  ASSERT_FALSE(refused);
  const auto outside = run_git_command(elsewhere.path(), {"status", "--porcelain"});
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message.starts_with("gitops: not a git repository at "))
      << outside.error().message;
  EXPECT_EQ(git_stdout_or_empty(f.repo, {"branch", "--show-current"}), "main");
  EXPECT_EQ(git_stdout_or_empty(f.repo, {"rev-parse", "nosuch"}), "");
}

// No current branch before the first commit or on a detached HEAD: empty output, still a success.
TEST(GitopsEntry, BranchShowCurrentWithoutABranch) {
  sivo::testing::TempDir fresh;
  run_real_git(fresh.path(), {"init", "-q", "-b", "main"});
  GitFixture detached(false);
  detached.git({"checkout", "-q", "--detach", "HEAD"});
  for (const auto& repo : {fresh.path(), detached.repo}) {
    SCOPED_TRACE(repo.string());
    const auto r = run_git_command(repo, {"branch", "--show-current"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->stdout_text, "");
    EXPECT_EQ(r->stderr_text, "");
  }
}

TEST(GitopsEntry, AsyncRunsOnTheBlockingPoolOrInline) {
  GitFixture f(false);
  const std::string head = run_real_git(f.repo, {"rev-parse", "HEAD"}).out;
  http::BlockingPool pool("sivo-test-git", 1 << 20, 1, {});
  std::atomic<http::BlockingPool*> slot{&pool};
  const auto pooled =
      sivo::testing::run_awaitable(run_git_command_async(slot, f.repo, {"rev-parse", "HEAD"}));
  ASSERT_TRUE(pooled) << pooled.error().message;
  EXPECT_EQ(pooled->stdout_text, head);
  std::atomic<http::BlockingPool*> empty{nullptr};
  const auto inline_run =
      sivo::testing::run_awaitable(run_git_command_async(empty, f.repo, {"log", "--oneline", "-1"}));
  ASSERT_TRUE(inline_run);
  EXPECT_EQ(inline_run->stdout_text, head.substr(0, 7) + " third\n");
}

}  // namespace
}  // namespace sivo::gitops
