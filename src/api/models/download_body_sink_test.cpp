// The download's body sink on real files: every byte reaches the file and the hash in order, the
// handing coroutine is held back while the queue is over its limit, a failed write is reported
// without hanging the hand-over, and a sink dropped with pieces still queued stops at once.
#include "api/models/download_body_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"

namespace sivo::api::models {
namespace {

namespace asio = boost::asio;
using sivo::testing::run_awaitable;
using sivo::testing::TempDir;

std::string sink_test_piece(size_t index, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((index * 131 + i * 7) & 0xff);
  return out;
}

std::string sink_test_read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DownloadBodySink, EveryByteInOrderWithTheQueueBounded) {
  TempDir dir;
  const auto path = dir.path() / "body.partial";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr size_t kLimit = 64 << 10;
  std::mutex hashed_mutex;
  std::string hashed;
  std::atomic<uint64_t> hashed_bytes{0};
  // A slow hash makes the hand-over wait for room.
  auto hash = [&](std::string_view bytes) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard lock(hashed_mutex);
    hashed.append(bytes);
    hashed_bytes += bytes.size();
  };
  std::string expected;
  uint64_t worst_backlog = 0;
  auto run = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    DownloadBodySink sink(fd, hash, executor, kLimit);
    uint64_t handed = 0;
    for (size_t i = 0; i < 300; ++i) {
      std::string piece = sink_test_piece(i, 1 + (i * 977) % (24 << 10));
      expected += piece;
      handed += piece.size();
      auto handing = sink.put(std::move(piece));
      co_await std::move(handing);
      worst_backlog = std::max<uint64_t>(worst_backlog, handed - hashed_bytes.load());
    }
    auto draining = sink.drain();
    co_await std::move(draining);
    EXPECT_EQ(sink.write_error(), 0);
    EXPECT_EQ(sink.written(), expected.size());
    EXPECT_EQ(hashed_bytes.load(), expected.size());
  };
  run_awaitable(run());
  ::close(fd);
  EXPECT_LE(worst_backlog, kLimit);
  EXPECT_EQ(sink_test_read(path), expected);
  std::lock_guard lock(hashed_mutex);
  EXPECT_EQ(hashed, expected);
}

TEST(DownloadBodySink, FailedWriteIsReportedAndTheHandOverGoesOn) {
  TempDir dir;
  const auto path = dir.write("read-only", "");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<uint64_t> hashed{0};
  auto run = [&]() -> asio::awaitable<int> {
    const auto executor = co_await asio::this_coro::executor;
    DownloadBodySink sink(
        fd, [&](std::string_view b) { hashed += b.size(); }, executor, 4096);
    for (int i = 0; i < 20; ++i) {
      auto handing = sink.put(std::string(3000, 'x'));
      co_await std::move(handing);
    }
    auto draining = sink.drain();
    co_await std::move(draining);
    EXPECT_EQ(sink.written(), 0u);
    co_return sink.write_error();
  };
  EXPECT_EQ(run_awaitable(run()), EBADF);
  ::close(fd);
  EXPECT_EQ(hashed.load(), 20u * 3000u);
}

TEST(DownloadBodySink, DroppedWithPiecesQueuedStopsAtOnce) {
  TempDir dir;
  const auto path = dir.path() / "dropped.partial";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::atomic<int> hashed_pieces{0};
  auto run = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    DownloadBodySink sink(
        fd,
        [&](std::string_view) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ++hashed_pieces;
        },
        executor, size_t{1} << 20);
    for (int i = 0; i < 100; ++i) {
      auto handing = sink.put(std::string(1000, 'y'));
      co_await std::move(handing);
    }
  };
  run_awaitable(run());
  ::close(fd);
  // The pieces still queued when the sink went were dropped, not worked through.
  EXPECT_LT(hashed_pieces.load(), 100);
}

}  // namespace
}  // namespace sivo::api::models
