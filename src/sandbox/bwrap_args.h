// The one builder of bubblewrap's command line: every caller that runs a program under bubblewrap
// says which namespaces, mounts and flags it wants through these calls, and the words bubblewrap
// reads are written only here. Each call appends its words in the order it is made, since later
// mounts cover earlier ones; `run` closes the line with the working folder and the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace sivo::sandbox {

class BwrapArgs {
 public:
  // Namespaces and process flags.
  BwrapArgs& die_with_parent();  // bubblewrap (and so the program) ends when the node does
  BwrapArgs& new_session();      // a session of its own: no reaching the node's terminal
  BwrapArgs& unshare_pid();
  BwrapArgs& unshare_ipc();
  BwrapArgs& unshare_net();  // a network namespace with nothing in it but loopback
  // A user namespace of its own with `uid` and `gid` inside and every capability dropped.
  BwrapArgs& unprivileged_user(uint32_t uid, uint32_t gid);

  // Mounts, each over what was mounted before it at that place.
  BwrapArgs& bind(const std::filesystem::path& from, const std::filesystem::path& to);
  BwrapArgs& ro_bind(const std::filesystem::path& from, const std::filesystem::path& to);
  BwrapArgs& dev_bind(const std::filesystem::path& from, const std::filesystem::path& to);
  BwrapArgs& symlink(const std::filesystem::path& target, const std::filesystem::path& link);
  BwrapArgs& tmpfs(const std::filesystem::path& at);
  BwrapArgs& proc(const std::filesystem::path& at);
  BwrapArgs& dev(const std::filesystem::path& at);
  // The file at `at` shows as empty and cannot be written (/dev/null bound over it).
  BwrapArgs& hide_file(const std::filesystem::path& at);
  BwrapArgs& remount_ro(const std::filesystem::path& at);

  // Words another builder made (the system binds), as they are.
  BwrapArgs& append(const std::vector<std::string>& words);

  // The words so far, for a caller that goes on with them.
  const std::vector<std::string>& words() const { return words_; }

  // The whole argument list after the program: the words so far, then `argv` run in `chdir`.
  std::vector<std::string> run(const std::filesystem::path& chdir, const std::vector<std::string>& argv) &&;

 private:
  BwrapArgs& add(std::initializer_list<std::string> words);

  std::vector<std::string> words_;
};

}  // namespace sivo::sandbox
