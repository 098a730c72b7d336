#include "sandbox/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::sandbox {
namespace {

namespace fs = std::filesystem;

bool has_pair(const std::vector<std::string>& args, const std::string& a, const std::string& b) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == a && args[i + 1] == b) return true;
  return false;
}

bool names(const std::vector<std::string>& args, const std::string& path) {
  return std::find(args.begin(), args.end(), path) != args.end();
}

// The sandbox's user is never root and holds no capability, whoever runs the node.
TEST(ShellSandbox, TheUserInsideIsUnprivileged) {
  const auto args = sandbox_identity_arguments();
  EXPECT_TRUE(names(args, "--unshare-user"));
  EXPECT_TRUE(has_pair(args, "--cap-drop", "ALL"));
  EXPECT_FALSE(has_pair(args, "--uid", "0"));
  EXPECT_FALSE(has_pair(args, "--gid", "0"));
  EXPECT_NE(sandbox_identity().uid, 0u);
}

// Of /etc only what programs read and every user may read is bound: never the password hashes,
// the SSH host keys or sudo's rules; a folder no other user may enter inside a bound one is hidden.
TEST(ShellSandbox, TheSystemBindsHoldNoSecretOfTheMachine) {
  const auto binds = sandbox_system_binds();
  for (const char* secret : {"/etc", "/etc/shadow", "/etc/gshadow", "/etc/ssh", "/etc/sudoers",
                             "/etc/sudoers.d", "/etc/passwd", "/root", "/home"})
    EXPECT_FALSE(names(binds, secret)) << secret;
  EXPECT_TRUE(has_pair(binds, "--ro-bind", "/usr"));
  if (fs::exists("/etc/ld.so.cache")) {
    EXPECT_TRUE(has_pair(binds, "--ro-bind", "/etc/ld.so.cache"));
  }
  struct stat st {};
  if (::stat("/etc/ssl/private", &st) == 0 && (st.st_mode & S_IROTH) == 0) {
    EXPECT_TRUE(has_pair(binds, "--tmpfs", "/etc/ssl/private"));
  }
}

TEST(ShellSandbox, AProgramOutsideTheSystemBringsItsOwnFolder) {
  sivo::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path shim = home / ".pyenv" / "shims" / "python3";
  const fs::path node = dir.path() / "opt" / "node" / "bin" / "node";
  const fs::path loose = home / "tool";
  for (const auto& p : {shim, node, loose}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
  }
  const struct {
    fs::path input;
    std::optional<fs::path> expected;
  } cases[] = {
      {shim, home / ".pyenv"},
      {node, dir.path() / "opt" / "node"},
      {loose, std::nullopt},  // never the home folder itself
      {"/usr/bin/env", std::nullopt},
      {"python3", std::nullopt},  // a bare name is the system's
      {dir.path() / "missing" / "bin" / "x", std::nullopt},
  };
  for (const auto& row : cases) EXPECT_EQ(sandbox_program_folder(row.input, home), row.expected) << row.input;
  EXPECT_EQ(
      sandbox_program_folder(dir.path() / "opt" / "node" / "bin" / "node", dir.path() / "opt" / "node" / "x"),
      std::nullopt)
      << "not a folder that holds the home folder";
}

// A relay folder of the private temporary root shows at its own path inside; another command's
// relay folder there is hidden, as other accounts' homes are.
TEST(ShellSandbox, OnlyItsOwnRelayFolderShowsInside) {
  sivo::testing::TempDir dir;
  const fs::path temp_root = dir.path() / "data" / "tmp";
  const fs::path mine = temp_root / "sivo-relay-mine";
  const fs::path other = temp_root / "sivo-relay-other";
  const fs::path work = dir.path() / "work";
  for (const auto& p : {mine, other, work}) fs::create_directories(p);
  SandboxLayout layout;
  layout.bwrap = "/usr/bin/bwrap";
  layout.data_dir = dir.path() / "data";
  layout.temp_root = temp_root;
  layout.working_root = work;
  layout.mounted.emplace_back(mine, "/run/sivo-relay");
  const auto args = sandbox_arguments(layout, work, {"/usr/bin/true"});
  const auto at = [&](const std::vector<std::string>& words) {
    return std::search(args.begin(), args.end(), words.begin(), words.end()) - args.begin();
  };
  const auto end = static_cast<std::ptrdiff_t>(args.size());
  EXPECT_LT(at({"--bind", mine.string(), "/run/sivo-relay"}), end);
  EXPECT_GT(at({"--bind", mine.string(), "/run/sivo-relay"}), at({"--tmpfs", layout.data_dir.string()}))
      << "bound after the data folder is hidden";
  EXPECT_LT(at({"--tmpfs", other.string()}), end) << "another relay folder is hidden";
  EXPECT_EQ(at({"--tmpfs", mine.string()}), end) << "its own relay folder is not hidden";
}

}  // namespace
}  // namespace sivo::sandbox
