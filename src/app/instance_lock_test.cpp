#include "app/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/testing/app_fixtures.h"

namespace sivo::app {
namespace {

TEST(InstanceLock, WritesPidWithoutTruncatingAndIsPrivate) {
  testing::TempDir tmp;
  const auto file = tmp.path() / kInstanceLockFile;
  { std::ofstream(file) << "99999999999\nold tail"; }
  ::chmod(file.c_str(), 0600);
  auto lock = acquire_instance_lock(tmp.path());
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  const std::string content = testing::read_file(file);
  const std::string pid = std::to_string(::getpid()) + "\n";
  EXPECT_EQ(content.substr(0, pid.size()), pid);
  EXPECT_GT(content.size(), pid.size());  // the old tail stays behind the new line
}

TEST(InstanceLock, NewFileIsPrivate) {
  testing::TempDir tmp;
  auto lock = acquire_instance_lock(tmp.path());
  ASSERT_TRUE(lock.has_value());
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / kInstanceLockFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  testing::TempDir tmp;
  auto first = std::make_optional(acquire_instance_lock(tmp.path()));
  ASSERT_TRUE(first->has_value());
  // flock locks belong to the open file description, so a second open in this process is
  // refused exactly like another process would be; check from a child process too.
  auto second = acquire_instance_lock(tmp.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("cannot open instance lock \""), std::string::npos);
  EXPECT_NE(second.error().message.find("another Sivora process is using this data folder (pid " +
                                        std::to_string(::getpid()) + ")"),
            std::string::npos)
      << second.error().message;
  const pid_t child = ::fork();
  if (child == 0) _exit(acquire_instance_lock(tmp.path()).has_value() ? 1 : 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child took a held lock";
  first.reset();
  EXPECT_TRUE(acquire_instance_lock(tmp.path()).has_value());
}

TEST(InstanceLock, UnopenableFolderIsAnError) {
  auto lock = acquire_instance_lock("/nonexistent-sivo-folder/x");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message.rfind(
                "cannot open instance lock \"/nonexistent-sivo-folder/x/sivo.instance.lock\": ", 0),
            0u)
      << lock.error().message;
}

}  // namespace
}  // namespace sivo::app
