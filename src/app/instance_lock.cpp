#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/text.h"

namespace sivo::app {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& folder) {
  const auto path = folder / kInstanceLockFile;
  const std::string prefix = "cannot open instance lock " + text::quoted_escaped(path.string()) + ": ";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(prefix + std::strerror(errno));
  InstanceLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      char buf[32] = {0};
      const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      std::string holder = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
      holder = std::string(text::trim(holder.substr(0, holder.find('\n'))));
      return fail(prefix + "another Sivora process is using this data folder" +
                  (holder.empty() ? std::string() : " (pid " + holder + ")"));
    }
    return fail(prefix + std::strerror(err));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  [[maybe_unused]] auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
  return lock;
}

}  // namespace sivo::app
