// Where a download's body goes once it has arrived: one thread writes the pieces to the file and
// another feeds them to the running hash, side by side, while the socket is read on the client's
// own thread. The handing coroutine never blocks its io thread: it waits, without holding the
// thread, only while more than a few megabytes are still to be written or hashed, so a slow disk
// slows the transfer instead of growing memory.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sivo::api::models {

class DownloadBodySink {
 public:
  // Bytes handed over but not yet both written and hashed, above which put() waits.
  static constexpr size_t kDefaultQueuedLimit = size_t{4} << 20;

  // Writes to `fd` (kept open by the caller until the sink is gone) and hands the same bytes, in
  // order, to `hash`.
  DownloadBodySink(int fd, std::function<void(std::string_view)> hash, boost::asio::any_io_executor executor,
                   size_t queued_limit = kDefaultQueuedLimit);
  // Stops both threads; pieces not yet taken are dropped (the caller has given up on them).
  ~DownloadBodySink();
  DownloadBodySink(const DownloadBodySink&) = delete;
  DownloadBodySink& operator=(const DownloadBodySink&) = delete;

  // Hands a piece over; returns once the queue is under its limit again.
  boost::asio::awaitable<void> put(std::string piece);
  // Waits until every piece handed over is written and hashed.
  boost::asio::awaitable<void> drain();
  // The errno of the first failed write (0: none; ENOSPC for a write that took nothing). After a
  // failure no further bytes are written; the hash still takes what was written before it.
  int write_error() const;
  // Bytes written to the file so far.
  uint64_t written() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace sivo::api::models
