#include "media/jobs/render_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "core/child_process.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"

namespace sivo::media {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sivo::testing::TempDir;

// Another process holding the lock file with flock(1): nothing is granted until it lets go.
TEST(RenderLock, ForeignHolderIsWaitedOutWithoutParkingAThread) {
  TempDir dir;
  const auto file = dir.path() / "render.lock";
  MapEnv env{{"SIVO_MEDIA_RENDER_LOCK", file.string()}};
  auto counter = std::make_shared<std::atomic<int64_t>>(0);
  const auto flock_tool = find_program("flock");
  ASSERT_TRUE(flock_tool);
  ChildSpec spec{.program = *flock_tool, .args = {file.string(), "sleep", "30"}};
  auto holder = ChildProcess::spawn(spec);
  ASSERT_TRUE(holder) << holder.error().message;
  // flock(1) creates the file and takes the lock as it starts.
  for (int i = 0; i < 100; ++i) {
    auto tried = try_media_render_lock(env, counter);
    ASSERT_TRUE(tried);
    if (!tried->has_value()) break;
    tried->reset();
    std::this_thread::sleep_for(20ms);
  }
  auto busy = try_media_render_lock(env, counter);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());

  asio::io_context io;
  auto waiting =
      asio::co_spawn(io, acquire_media_render_lock(env, counter, {.poll = 20ms}), asio::use_future);
  io.run_for(300ms);
  EXPECT_NE(waiting.wait_for(0ms), std::future_status::ready);
  (*holder)->kill_and_wait();
  io.restart();
  io.run();
  auto taken = waiting.get();
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_TRUE(taken->has_value());
  std::optional<RenderLease>& lease = *taken;
  EXPECT_TRUE(lease->held());
  EXPECT_EQ(counter->load(), 1);
  // Held here, a second try in this process is refused too: the lease is passed down, never
  // taken twice.
  auto second = try_media_render_lock(env, counter);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  lease->release();
  EXPECT_EQ(counter->load(), 0);
  auto free_again = try_media_render_lock(env, counter);
  ASSERT_TRUE(free_again);
  EXPECT_TRUE(free_again->has_value());
}

// A lock file that cannot be opened: no lease, and the reason, so the render fails rather than
// running beside another process's; nothing counts as rendering.
TEST(RenderLock, AFileThatCannotBeOpenedIsAnErrorThatSaysWhy) {
  TempDir dir;
  const auto missing = dir.path() / "no-such-folder" / "x.lock";
  const auto folder = dir.path() / "a-folder";
  std::filesystem::create_directories(folder);
  const std::vector<std::pair<std::filesystem::path, std::string>> cases{
      {missing, std::strerror(ENOENT)}, {folder, std::strerror(EISDIR)}};
  for (const auto& [file, reason] : cases) {
    const std::string expected = "Could not open native media render lock '" + file.string() + "': " + reason;
    MapEnv env{{"SIVO_MEDIA_RENDER_LOCK", file.string()}};
    auto counter = std::make_shared<std::atomic<int64_t>>(0);
    asio::io_context io;
    auto future = asio::co_spawn(io, acquire_media_render_lock(env, counter), asio::use_future);
    auto held = asio::co_spawn(io, acquire_held_media_render_lock(env), asio::use_future);
    io.run();
    auto taken = future.get();
    ASSERT_FALSE(taken) << file;
    EXPECT_EQ(taken.error().message, expected);
    EXPECT_EQ(counter->load(), 0);
    EXPECT_FALSE(held.get()) << file;
    auto probed = try_media_render_lock(env, nullptr);
    ASSERT_FALSE(probed) << file;
    EXPECT_EQ(probed.error().message, expected);
  }
}

// A lease that holds no file (a render window under a lock its caller holds) counts while it
// lives, once, however often it is moved.
TEST(RenderLock, ACountingLeaseWithoutAFileCountsUntilReleased) {
  auto counter = std::make_shared<std::atomic<int64_t>>(0);
  RenderLease lease(-1, counter);
  EXPECT_FALSE(lease.held());
  EXPECT_EQ(counter->load(), 1);
  RenderLease moved = std::move(lease);
  EXPECT_EQ(counter->load(), 1);
  moved.release();
  EXPECT_EQ(counter->load(), 0);
}

// The default file lies in a folder of this user only; a folder open to others is refused.
TEST(RenderLock, DefaultFolderIsPrivateToTheUser) {
  TempDir dir;
  MapEnv env{{"XDG_RUNTIME_DIR", dir.path().string()}};
  const auto path = media_render_lock_path(env);
  EXPECT_EQ(path, dir.path() / "sivora" / "native-media-render.lock");
  auto counter = std::make_shared<std::atomic<int64_t>>(0);
  auto lease = try_media_render_lock(env, counter);
  ASSERT_TRUE(lease) << lease.error().message;
  ASSERT_TRUE(lease->has_value());
  struct stat folder {
  }, file{};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  lease->reset();
  ::chmod(path.parent_path().c_str(), 0777);
  auto refused = try_media_render_lock(env, counter);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("open to other users"), std::string::npos);
  // A link planted in place of the file is not followed.
  ::chmod(path.parent_path().c_str(), 0700);
  std::filesystem::remove(path);
  std::filesystem::create_symlink(dir.path() / "target", path);
  EXPECT_FALSE(try_media_render_lock(env, counter));
}

}  // namespace
}  // namespace sivo::media
