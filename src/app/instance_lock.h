// The instance lock: "sivo.instance.lock" in the data folder. It holds the process id of the
// process that took it and an exclusive advisory lock, so two nodes never share one data folder
// (and so one database). The lock lasts as long as the returned handle.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace sivo::app {

inline constexpr const char* kInstanceLockFile = "sivo.instance.lock";

class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  int fd_;
};

// Opens (creating it 0600 when missing) the folder's lock file, takes the exclusive lock without
// waiting, and writes the current process id and a line feed at offset 0 (not truncated; a
// failed write is ignored). Errors: "cannot open instance lock <quoted path>: <system error>",
// and, when another process holds it, "cannot open instance lock <quoted path>: another Sivora
// process is using this data folder (pid <pid>)".
Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& folder);

}  // namespace sivo::app
