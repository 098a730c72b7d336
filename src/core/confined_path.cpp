#include "core/confined_path.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace sivo {
namespace fs = std::filesystem;
namespace {

std::string errno_text() { return std::strerror(errno); }

}  // namespace

bool path_is_inside(const fs::path& folder, const fs::path& p) {
  auto q = p.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++q) {
    if (f->empty()) continue;  // a trailing separator
    if (q == p.end() || *f != *q) return false;
  }
  return true;
}

Result<fs::path> confine_path(const fs::path& root, std::string_view relative, PathPresence presence) {
  if (relative.find('\0') != std::string_view::npos) return fail("path holds a NUL byte");
  if (relative.starts_with('/')) return fail("path is absolute");

  fs::path joined;
  std::string_view rest = relative;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return fail("path leaves its folder");
    joined /= fs::path(std::string(segment));
  }

  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail("folder cannot be resolved: " + ec.message());
  const fs::path target = presence == PathPresence::kMustExist
                              ? fs::canonical(canonical_root / joined, ec)
                              : fs::weakly_canonical(canonical_root / joined, ec);
  if (ec) return fail(presence == PathPresence::kMustExist ? "path does not exist" : ec.message());
  if (!path_is_inside(canonical_root, target)) return fail("path leaves its folder");
  return target;
}

Result<std::string> read_confined_file(const fs::path& root, std::string_view relative, uint64_t max_bytes) {
  if (auto whole = confine_path(root, relative, PathPresence::kMayBeMissing); !whole)
    return std::unexpected(whole.error());
  // The folder, with its links followed, lies inside the root; the file's own name is opened
  // with O_NOFOLLOW, so a link there fails instead of being read, even one that points inside
  // (O_NONBLOCK: a pipe planted there does not hold the reader).
  const size_t slash = relative.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return fail("path names a folder");
  auto folder =
      confine_path(root, slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash));
  if (!folder) return std::unexpected(folder.error());
  const int fd =
      ::open((*folder / std::string(leaf)).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno == ELOOP ? "path is a symbolic link" : "cannot open: " + errno_text());
  std::string bytes;
  std::string why;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = "cannot inspect: " + errno_text();
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = "cannot read: " + errno_text();
        break;
      }
      if (n == 0) break;
      if (bytes.size() + static_cast<size_t>(n) > max_bytes) {
        why = "file is too large";
        break;
      }
      bytes.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!why.empty()) return fail(why);
  return bytes;
}

Status write_confined_file(const fs::path& root, std::string_view relative, std::string_view content) {
  auto target = confine_path(root, relative, PathPresence::kMayBeMissing);
  if (!target) return std::unexpected(target.error());
  const fs::path leaf = target->filename();
  if (leaf.empty() || leaf == "." || leaf == "..") return fail("path names a folder");

  // The folder itself must exist and, with its links followed, still lie inside the root.
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  const fs::path folder = ec ? fs::path() : fs::canonical(target->parent_path(), ec);
  if (ec) return fail("folder cannot be resolved: " + ec.message());
  if (!path_is_inside(canonical_root, folder)) return fail("path leaves its folder");

  // mkostemp creates with O_EXCL, so the temporary name can never be a link planted in advance.
  std::string temp = (folder / ("." + leaf.string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot create a temporary file: " + errno_text());
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = errno_text();
      ::close(fd);
      ::unlink(temp.c_str());
      return fail("cannot write: " + why);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const std::string sync_error = synced ? "" : errno_text();
  if (::close(fd) != 0 || !synced) {
    const std::string why = synced ? errno_text() : sync_error;
    ::unlink(temp.c_str());
    return fail("cannot write: " + why);
  }
  // rename() replaces a link at the target with the file instead of writing through it.
  if (::rename(temp.c_str(), (folder / leaf).c_str()) != 0) {
    const std::string why = errno_text();
    ::unlink(temp.c_str());
    return fail("cannot replace the file: " + why);
  }
  return {};
}

}  // namespace sivo
