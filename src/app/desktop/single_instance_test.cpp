#include "app/desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "core/testing/temp_dir.h"

namespace sivo::app::desktop {
namespace {

TEST(SingleInstance, MessageRoundTripsAndRefusesOtherShapes) {
  const std::vector<std::string> args = {"sivo://chat?msg=hello \"x\"", "", "--flag"};
  const std::string line = encode_instance_message("/usr/bin/sivora-desktop", args);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(decode_instance_message(line), args);
  for (std::string_view bad : {"", "[]", "{}", R"({"args":"x"})", R"({"args":[1]})", "{\"args\":[\"a\"]", "null"})
    EXPECT_FALSE(decode_instance_message(bad).has_value()) << bad;
  EXPECT_EQ(decode_instance_message(R"({"args":[]})"), std::vector<std::string>{});
}

TEST(SingleInstance, SecondClaimHandsItsArgumentsToTheFirst) {
  sivo::testing::TempDir dir;
  const auto folder = dir.path() / "run";
  auto first = claim_single_instance(folder, "prog", {});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->first);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> received;
  first->listener->start([&](std::vector<std::string> args) {
    std::lock_guard lock(m);
    received.push_back(std::move(args));
    cv.notify_all();
  });

  auto second = claim_single_instance(folder, "prog", {"sivo://chat?msg=hello"});
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_FALSE(second->first);
  EXPECT_EQ(second->listener, nullptr);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
  EXPECT_EQ(received[0], std::vector<std::string>{"sivo://chat?msg=hello"});
  lock.unlock();

  // Once the first lets go, the next start is the first again.
  first->listener.reset();
  auto third = claim_single_instance(folder, "prog", {});
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->first);
}

TEST(SingleInstance, AnExistingFolderIsMadePrivate) {
  sivo::testing::TempDir dir;
  const auto folder = dir.path() / "open";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  auto claim = claim_single_instance(folder, "prog", {});
  ASSERT_TRUE(claim.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, RuntimeFolderFollowsXdgRuntimeDir) {
  struct FakeEnv final : Env {
    std::optional<std::string> value;
    std::optional<std::string> read(std::string_view) const override { return value; }
  } env;
  env.value = "/run/user/1000";
  EXPECT_EQ(instance_runtime_dir(env, "/data"), std::filesystem::path("/run/user/1000/app.sivora.desktop"));
  env.value = "relative";
  EXPECT_EQ(instance_runtime_dir(env, "/data"), std::filesystem::path("/data"));
  env.value.reset();
  EXPECT_EQ(instance_runtime_dir(env, "/data"), std::filesystem::path("/data"));
}

}  // namespace
}  // namespace sivo::app::desktop
