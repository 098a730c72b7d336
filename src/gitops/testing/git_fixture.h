// Test support: real repositories built with the git program (fixed identity and dates, no
// system or global configuration), and a way to run git itself on them for comparison.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/testing/temp_dir.h"

namespace sivo::gitops::testing {

// Runs the git program in `dir` the way a person would, with C messages and a fixed identity.
inline ProcessOutcome run_real_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.working_dir = dir;
  spec.env = {{"LC_ALL", "C"},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_CONFIG_GLOBAL", "/dev/null"},
              {"GIT_AUTHOR_NAME", "Fixture"},
              {"GIT_AUTHOR_EMAIL", "fixture@example.com"},
              {"GIT_COMMITTER_NAME", "Fixture"},
              {"GIT_COMMITTER_EMAIL", "fixture@example.com"},
              {"GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z"},
              {"GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z"}};
  auto r = run_process(spec);
  return r ? *r : ProcessOutcome{};
}

inline void write_text(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A repository with three commits and every kind of working change:
//   history: a.txt, b.txt, dir/c.py, src/d.py, bin.dat, .gitignore ("*.log"), three commits on main;
//   now: a.txt changed (unstaged), e.txt staged then changed, b.txt deleted and staged,
//   f.txt untracked, u/ untracked with two files, x.log ignored.
struct GitFixture {
  sivo::testing::TempDir dir;
  std::filesystem::path repo = dir.path() / "repo";

  void git(const std::vector<std::string>& args) const { run_real_git(repo, args); }
  void write(const std::string& rel, const std::string& content) const { write_text(repo / rel, content); }

  // A copy of another fixture's repository (cheaper than building one again).
  struct CopyOf {
    const GitFixture& from;
  };
  explicit GitFixture(CopyOf copy) {
    std::filesystem::copy(
        copy.from.repo, repo,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }

  explicit GitFixture(bool with_changes = true) {
    std::filesystem::create_directories(repo);
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Fixture"});
    git({"config", "user.email", "fixture@example.com"});
    write("a.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\n");
    write("b.txt", "bee\n");
    write(".gitignore", "*.log\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "first"});
    write("dir/c.py", "print('c')\n");
    write("bin.dat", std::string("\x00\x01\x02binary\x00", 10));
    git({"add", "-A"});
    git({"commit", "-q", "-m", "second: add c", "-m", "with a body"});
    write("src/d.py", "def d():\n    return 1\n");
    write("a.txt", "one\ntwo\nthree\nFOUR\nfive\nsix\nseven\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "third"});
    if (!with_changes) return;
    write("a.txt", "one\ntwo\nthree\nFOUR\nfive\nsix\nseven\neight\n");
    write("e.txt", "new\n");
    git({"add", "e.txt"});
    write("e.txt", "new\nchanged\n");
    git({"rm", "-q", "b.txt"});
    write("f.txt", "untracked\n");
    write("u/one.txt", "1\n");
    write("u/two.txt", "2\n");
    write("x.log", "ignored\n");
  }
};

// Every file of the working tree (outside .git) with its bytes.
inline std::map<std::string, std::string> working_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      out[it->path().lexically_relative(root).generic_string()] = sivo::testing::read_file(it->path());
  }
  return out;
}

}  // namespace sivo::gitops::testing
