#include "sandbox/bwrap_args.h"

namespace sivo::sandbox {

BwrapArgs& BwrapArgs::add(std::initializer_list<std::string> words) {
  words_.insert(words_.end(), words.begin(), words.end());
  return *this;
}

BwrapArgs& BwrapArgs::die_with_parent() { return add({"--die-with-parent"}); }
BwrapArgs& BwrapArgs::new_session() { return add({"--new-session"}); }
BwrapArgs& BwrapArgs::unshare_pid() { return add({"--unshare-pid"}); }
BwrapArgs& BwrapArgs::unshare_ipc() { return add({"--unshare-ipc"}); }
BwrapArgs& BwrapArgs::unshare_net() { return add({"--unshare-net"}); }

BwrapArgs& BwrapArgs::unprivileged_user(uint32_t uid, uint32_t gid) {
  return add(
      {"--unshare-user", "--uid", std::to_string(uid), "--gid", std::to_string(gid), "--cap-drop", "ALL"});
}

BwrapArgs& BwrapArgs::bind(const std::filesystem::path& from, const std::filesystem::path& to) {
  return add({"--bind", from.string(), to.string()});
}
BwrapArgs& BwrapArgs::ro_bind(const std::filesystem::path& from, const std::filesystem::path& to) {
  return add({"--ro-bind", from.string(), to.string()});
}
BwrapArgs& BwrapArgs::dev_bind(const std::filesystem::path& from, const std::filesystem::path& to) {
  return add({"--dev-bind", from.string(), to.string()});
}
BwrapArgs& BwrapArgs::symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  return add({"--symlink", target.string(), link.string()});
}
BwrapArgs& BwrapArgs::tmpfs(const std::filesystem::path& at) { return add({"--tmpfs", at.string()}); }
BwrapArgs& BwrapArgs::proc(const std::filesystem::path& at) { return add({"--proc", at.string()}); }
BwrapArgs& BwrapArgs::dev(const std::filesystem::path& at) { return add({"--dev", at.string()}); }
BwrapArgs& BwrapArgs::hide_file(const std::filesystem::path& at) { return ro_bind("/dev/null", at); }
BwrapArgs& BwrapArgs::remount_ro(const std::filesystem::path& at) {
  return add({"--remount-ro", at.string()});
}

BwrapArgs& BwrapArgs::append(const std::vector<std::string>& words) {
  words_.insert(words_.end(), words.begin(), words.end());
  return *this;
}

std::vector<std::string> BwrapArgs::run(const std::filesystem::path& chdir,
                                        const std::vector<std::string>& argv) && {
  add({"--chdir", chdir.string(), "--"});
  words_.insert(words_.end(), argv.begin(), argv.end());
  return std::move(words_);
}

}  // namespace sivo::sandbox
