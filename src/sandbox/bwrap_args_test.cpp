#include "sandbox/bwrap_args.h"

#include <gtest/gtest.h>

#include <functional>

namespace sivo::sandbox {
namespace {

using Words = std::vector<std::string>;

// Each call gives the words bubblewrap reads for it, spelled as bubblewrap spells them: a word
// it does not know makes it refuse to start the program at all.
TEST(BwrapArgs, EachCallAppendsTheWordsBubblewrapReads) {
  const struct {
    const char* call;
    std::function<void(BwrapArgs&)> make;
    Words words;
  } cases[] = {
      {"die_with_parent", [](BwrapArgs& a) { a.die_with_parent(); }, {"--die-with-parent"}},
      {"new_session", [](BwrapArgs& a) { a.new_session(); }, {"--new-session"}},
      {"unshare_pid", [](BwrapArgs& a) { a.unshare_pid(); }, {"--unshare-pid"}},
      {"unshare_ipc", [](BwrapArgs& a) { a.unshare_ipc(); }, {"--unshare-ipc"}},
      {"unshare_net", [](BwrapArgs& a) { a.unshare_net(); }, {"--unshare-net"}},
      {"unprivileged_user",
       [](BwrapArgs& a) { a.unprivileged_user(1000, 1001); },
       {"--unshare-user", "--uid", "1000", "--gid", "1001", "--cap-drop", "ALL"}},
      {"bind", [](BwrapArgs& a) { a.bind("/w/x", "/work"); }, {"--bind", "/w/x", "/work"}},
      {"ro_bind", [](BwrapArgs& a) { a.ro_bind("/usr", "/usr"); }, {"--ro-bind", "/usr", "/usr"}},
      {"dev_bind", [](BwrapArgs& a) { a.dev_bind("/", "/"); }, {"--dev-bind", "/", "/"}},
      {"symlink", [](BwrapArgs& a) { a.symlink("usr/lib", "/lib"); }, {"--symlink", "usr/lib", "/lib"}},
      {"tmpfs", [](BwrapArgs& a) { a.tmpfs("/tmp"); }, {"--tmpfs", "/tmp"}},
      {"proc", [](BwrapArgs& a) { a.proc("/proc"); }, {"--proc", "/proc"}},
      {"dev", [](BwrapArgs& a) { a.dev("/dev"); }, {"--dev", "/dev"}},
      {"hide_file", [](BwrapArgs& a) { a.hide_file("/h/.netrc"); }, {"--ro-bind", "/dev/null", "/h/.netrc"}},
      {"remount_ro", [](BwrapArgs& a) { a.remount_ro("/"); }, {"--remount-ro", "/"}},
      {"append",
       [](BwrapArgs& a) {
         a.append({"--ro-bind", "/etc/hosts", "/etc/hosts"});
       },
       {"--ro-bind", "/etc/hosts", "/etc/hosts"}},
  };
  for (const auto& c : cases) {
    BwrapArgs a;
    c.make(a);
    EXPECT_EQ(a.words(), c.words) << c.call;
  }
}

// Mounts keep the order they were asked in (a later one covers an earlier one at the same
// place), and the line ends with the working folder, the separator and the program's own words,
// which are never read as bubblewrap's.
TEST(BwrapArgs, TheLineKeepsTheCallOrderAndEndsWithTheProgram) {
  BwrapArgs a;
  a.unshare_pid().tmpfs("/data").ro_bind("/data/tmp", "/data/tmp").die_with_parent();
  const Words line = std::move(a).run("/work", {"/usr/bin/python3", "--unshare-net", "-c", "x"});
  const Words expected = {"--unshare-pid",    "--tmpfs",           "/data",   "--ro-bind", "/data/tmp",
                          "/data/tmp",        "--die-with-parent", "--chdir", "/work",     "--",
                          "/usr/bin/python3", "--unshare-net",     "-c",      "x"};
  EXPECT_EQ(line, expected);
  EXPECT_EQ(BwrapArgs().run("/", {}), (Words{"--chdir", "/", "--"}));
}

}  // namespace
}  // namespace sivo::sandbox
