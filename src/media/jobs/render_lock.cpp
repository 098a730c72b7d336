#include "media/jobs/render_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>


namespace sivo::media {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> default_lock_folder(const Env& env) {
  if (auto runtime = env::non_blank(env, "XDG_RUNTIME_DIR")) return fs::path(*runtime) / "sivora";
  return fs::path("/tmp") / ("sivora-" + std::to_string(::getuid()));
}

Result<void> private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Error{"cannot make " + folder.string() + ": " + std::strerror(errno)});
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return std::unexpected(Error{"cannot inspect " + folder.string() + ": " + std::strerror(errno)});
  if (!S_ISDIR(info.st_mode)) return std::unexpected(Error{folder.string() + " is not a folder"});
  if (info.st_uid != ::getuid()) return std::unexpected(Error{folder.string() + " belongs to another user"});
  if ((info.st_mode & 077) != 0) return std::unexpected(Error{folder.string() + " is open to other users"});
  return {};
}

Result<int> open_lock(const Env& env) {
  const bool default_folder = !env.get("SIVO_MEDIA_RENDER_LOCK").has_value();
  return open_render_lock_file(media_render_lock_path(env), default_folder);
}

}  // namespace

RenderLease::RenderLease(int fd, std::shared_ptr<std::atomic<int64_t>> counter)
    : fd_(fd), counter_(std::move(counter)) {
  if (counter_) counter_->fetch_add(1);
}

RenderLease::RenderLease(RenderLease&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), counter_(std::move(other.counter_)) {}

RenderLease& RenderLease::operator=(RenderLease&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    counter_ = std::move(other.counter_);
  }
  return *this;
}

RenderLease::~RenderLease() { release(); }

void RenderLease::release() {
  if (auto counter = std::exchange(counter_, nullptr)) counter->fetch_sub(1);
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));  // closing drops the flock
}

fs::path media_render_lock_path(const Env& env) {
  if (auto given = env.get("SIVO_MEDIA_RENDER_LOCK")) return fs::path(*given);
  return *default_lock_folder(env) / "native-media-render.lock";
}

Result<int> open_render_lock_file(const fs::path& path, bool default_folder) {
  if (path.empty()) return std::unexpected(Error{"the render lock path is empty"});
  if (default_folder)
    if (auto folder = private_folder(path.parent_path()); !folder) return std::unexpected(folder.error());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The caller's message names the path already; the reason is the operating system's own text.
  if (fd < 0) return std::unexpected(Error{std::strerror(errno)});
  return fd;
}

Result<std::optional<RenderLease>> try_media_render_lock(const Env& env,
                                                         std::shared_ptr<std::atomic<int64_t>> counter) {
  const fs::path path = media_render_lock_path(env);
  auto fd = open_lock(env);
  if (!fd)
    return std::unexpected(
        Error{"Could not open native media render lock '" + path.string() + "': " + fd.error().message});
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    // Only "another holder has it" means busy; any other refusal says nothing about a render.
    const int why = errno;
    ::close(*fd);
    if (why == EWOULDBLOCK) return std::optional<RenderLease>{};
    return std::unexpected(
        Error{"Could not inspect native media render lock '" + path.string() + "': " + std::strerror(why)});
  }
  return std::optional<RenderLease>{RenderLease(*fd, std::move(counter))};
}

boost::asio::awaitable<Result<std::optional<RenderLease>>> acquire_media_render_lock(
    const Env& env, std::shared_ptr<std::atomic<int64_t>> counter, RenderLockWait wait) {
  const fs::path path = media_render_lock_path(env);
  auto fd = open_lock(env);
  if (!fd)
    co_return std::unexpected(
        Error{"Could not open native media render lock '" + path.string() + "': " + fd.error().message});
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0)
      co_return std::optional<RenderLease>(RenderLease(*fd, std::move(counter)));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const std::string why = std::strerror(errno);
      ::close(*fd);
      co_return std::unexpected(Error{"Could not acquire native media render lock '" + path.string() + "': " + why});
    }
    if (wait.cancel && wait.cancel->is_cancelled()) {
      ::close(*fd);
      co_return std::optional<RenderLease>{};
    }
    timer.expires_after(wait.poll);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

boost::asio::awaitable<Result<std::optional<RenderLease>>> acquire_held_media_render_lock(const Env& env,
                                                                                          RenderLockWait wait) {
  co_return co_await acquire_media_render_lock(env, nullptr, std::move(wait));
}

}  // namespace sivo::media
