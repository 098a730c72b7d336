#include "core/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/text.h"

namespace sivo {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string data;
    data.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      if (got == 0) {
        out = std::move(data);
        break;
      }
      data.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path, uintmax_t max_bytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) > max_bytes || ec)
    return std::nullopt;
  std::optional<std::string> data = read_whole_file(path);
  if (!data || !text::is_valid_utf8(*data)) return std::nullopt;
  return data;
}

namespace {

// The bytes `fd` reads to its end or up to `limit`, or the system's reason; closes `fd`.
std::expected<std::string, std::string> read_descriptor(int fd, size_t limit) {
  std::string data;
  char buffer[65536];
  while (data.size() < limit) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return std::unexpected(reason);
    }
    data.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::expected<std::string, std::string> read_file_or_reason(const std::filesystem::path& path) {
  return read_file_head(path, std::string().max_size());
}

namespace {

std::expected<void, std::string> write_all_and_close(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = n < 0 ? std::strerror(errno) : "nothing more could be written";
      ::close(fd);
      return std::unexpected(reason);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

std::expected<void, std::string> write_new_file_or_reason(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return write_all_and_close(fd, bytes);
}

std::expected<void, std::string> write_file_or_reason(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return write_all_and_close(fd, bytes);
}

std::expected<std::string, std::string> read_file_head(const std::filesystem::path& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return read_descriptor(fd, max_bytes);
}

}  // namespace sivo
