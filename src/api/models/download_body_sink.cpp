#include "api/models/download_body_sink.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "http/named_thread.h"

namespace sivo::api::models {

namespace asio = boost::asio;

namespace {
constexpr size_t kSinkThreadStackBytes = size_t{256} << 10;
}

struct DownloadBodySink::Shared {
  struct Piece {
    std::string bytes;
    std::atomic<int> left{2};  // the writer and the hasher each let go of it once
  };
  using Queue = std::deque<std::shared_ptr<Piece>>;

  Shared(int fd, std::function<void(std::string_view)> hash, asio::any_io_executor executor, size_t limit)
      : fd(fd), hash(std::move(hash)), limit(limit), room(std::move(executor), 1) {}

  // Called by the writer and the hasher when done with a piece; the second frees its room.
  void let_go(Piece& piece) {
    if (piece.left.fetch_sub(1) != 1) return;
    std::lock_guard lock(mutex);
    queued -= piece.bytes.size();
    if (waiting && queued <= wait_until) {
      waiting = false;
      room.try_send(boost::system::error_code());
    }
  }

  // The next piece of `queue`, or none once the sink stops and the queue is empty.
  std::shared_ptr<Piece> take(Queue& queue) {
    std::unique_lock lock(mutex);
    work.wait(lock, [&] { return stopping || !queue.empty(); });
    if (queue.empty()) return nullptr;
    auto piece = std::move(queue.front());
    queue.pop_front();
    return piece;
  }

  void write_piece(const std::string& bytes) {
    if (error.load() != 0) return;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error.store(n < 0 ? errno : ENOSPC);
        return;
      }
      written.fetch_add(static_cast<uint64_t>(n));
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  void write_loop() {
    while (auto piece = take(to_write)) {
      write_piece(piece->bytes);
      let_go(*piece);
    }
  }

  void hash_loop() {
    while (auto piece = take(to_hash)) {
      hash(piece->bytes);
      let_go(*piece);
    }
  }

  // Arms a wait for the queue to fall to `target`; false when it is there already.
  bool arm_wait(size_t target) {
    std::lock_guard lock(mutex);
    if (queued <= target) return false;
    waiting = true;
    wait_until = target;
    return true;
  }

  const int fd;
  const std::function<void(std::string_view)> hash;
  const size_t limit;
  std::mutex mutex;
  std::condition_variable work;
  Queue to_write, to_hash;
  size_t queued = 0;
  bool waiting = false;
  size_t wait_until = 0;
  bool stopping = false;
  bool threaded = false;
  std::atomic<int> error{0};
  std::atomic<uint64_t> written{0};
  // Holds one wake-up for the waiting coroutine; only the wait that armed it takes it.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> room;
  http::NamedThread writer, hasher;
};

DownloadBodySink::DownloadBodySink(int fd, std::function<void(std::string_view)> hash,
                                   asio::any_io_executor executor, size_t queued_limit)
    : shared_(std::make_shared<Shared>(fd, std::move(hash), std::move(executor), queued_limit)) {
  Shared* s = shared_.get();
  auto writer = http::NamedThread::start("sivo-dl-write", kSinkThreadStackBytes, [s] { s->write_loop(); });
  if (!writer) return;  // no threads: put() writes and hashes in place
  auto hasher = http::NamedThread::start("sivo-dl-hash", kSinkThreadStackBytes, [s] { s->hash_loop(); });
  if (!hasher) {
    {
      std::lock_guard lock(s->mutex);
      s->stopping = true;
    }
    s->work.notify_all();
    writer->join();
    std::lock_guard lock(s->mutex);
    s->stopping = false;
    return;
  }
  s->writer = std::move(*writer);
  s->hasher = std::move(*hasher);
  s->threaded = true;
}

DownloadBodySink::~DownloadBodySink() {
  if (!shared_->threaded) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->to_write.clear();
    shared_->to_hash.clear();
  }
  shared_->work.notify_all();
  shared_->writer.join();
  shared_->hasher.join();
}

asio::awaitable<void> DownloadBodySink::put(std::string piece) {
  Shared& s = *shared_;
  if (!s.threaded) {
    s.write_piece(piece);
    s.hash(piece);
    co_return;
  }
  auto shared_piece = std::make_shared<Shared::Piece>();
  shared_piece->bytes = std::move(piece);
  {
    std::lock_guard lock(s.mutex);
    s.queued += shared_piece->bytes.size();
    s.to_write.push_back(shared_piece);
    s.to_hash.push_back(std::move(shared_piece));
  }
  s.work.notify_all();
  if (s.arm_wait(s.limit)) co_await s.room.async_receive(asio::use_awaitable);
}

asio::awaitable<void> DownloadBodySink::drain() {
  Shared& s = *shared_;
  if (s.threaded && s.arm_wait(0)) co_await s.room.async_receive(asio::use_awaitable);
}

int DownloadBodySink::write_error() const { return shared_->error.load(); }

uint64_t DownloadBodySink::written() const { return shared_->written.load(); }

}  // namespace sivo::api::models
