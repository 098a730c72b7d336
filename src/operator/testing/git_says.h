// What the git program says about a repository: a test's own reading of what the code under test
// committed, apart from gitops, which that code uses.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace sivo::operator_::testing {

// The standard output of `git -C <repo> <args>` (its errors dropped); empty when it cannot run.
inline std::string git_says(const std::filesystem::path& repo, const std::string& args) {
  const std::string command = "git -C '" + repo.string() + "' " + args + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

}  // namespace sivo::operator_::testing
