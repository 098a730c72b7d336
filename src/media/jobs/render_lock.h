// The render lock: native media renders on this machine take turns across every process by an
// exclusive flock on one lock file. The default file lies in a folder only this user can enter
// (so nobody else can plant or hold it); SIVO_MEDIA_RENDER_LOCK names another file. The lock is
// tried without blocking and retried on a timer, so a wait parks a coroutine, never a thread. A
// held lock is a move-only lease that is passed down to the work, never taken twice; while any
// lease lives, the node's render counter is above zero and background GPU work holds off.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"

namespace sivo::media {

class RenderLease {
 public:
  RenderLease() = default;
  RenderLease(int fd, std::shared_ptr<std::atomic<int64_t>> counter);
  RenderLease(RenderLease&& other) noexcept;
  RenderLease& operator=(RenderLease&& other) noexcept;
  RenderLease(const RenderLease&) = delete;
  RenderLease& operator=(const RenderLease&) = delete;
  ~RenderLease();
  // The file lock is owned (a lease over a file that could not be opened counts, but is not held).
  bool held() const { return fd_ >= 0; }
  bool live() const { return counter_ != nullptr; }
  void release();

 private:
  int fd_ = -1;
  std::shared_ptr<std::atomic<int64_t>> counter_;
};

// SIVO_MEDIA_RENDER_LOCK as given; else "sivora/native-media-render.lock" under XDG_RUNTIME_DIR,
// else "/tmp/sivora-<uid>/native-media-render.lock".
std::filesystem::path media_render_lock_path(const Env& env);

// Opens the lock file (O_CLOEXEC, O_NOFOLLOW, mode 0600; the default folder created 0700 and
// refused unless it is a real folder of this user that nobody else may enter). The error says why.
Result<int> open_render_lock_file(const std::filesystem::path& path, bool default_folder);

struct RenderLockWait {
  std::chrono::milliseconds poll{200};
  std::shared_ptr<CancelToken> cancel;  // ends the wait (none: no lease)
};

// The lease once the lock is ours, counted in `counter` while it lives; none when `wait.cancel`
// ended the wait. A render never goes on without the lock: a lock file that cannot be opened or
// locked is an error that says why, "Could not open native media render lock '<path>': <why>" or
// "Could not acquire native media render lock '<path>': <why>".
boost::asio::awaitable<Result<std::optional<RenderLease>>> acquire_media_render_lock(
    const Env& env, std::shared_ptr<std::atomic<int64_t>> counter, RenderLockWait wait = {});
// The same for a holder whose lease does not count as an active render (a production run counts
// only its generation windows).
boost::asio::awaitable<Result<std::optional<RenderLease>>> acquire_held_media_render_lock(const Env& env,
                                                                                          RenderLockWait wait = {});
// One try without waiting: a held lease, none when another holder has it, or why the file
// could not be opened.
Result<std::optional<RenderLease>> try_media_render_lock(const Env& env,
                                                         std::shared_ptr<std::atomic<int64_t>> counter);

}  // namespace sivo::media
