#include "core/private_temp.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace sivo {
namespace {

std::string errno_text(int err) { return ::strerror(err); }

// The folder at `path` (not following a final symbolic link) is a folder owned by us.
Status check_owned_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail("cannot inspect " + path.string() + ": " + errno_text(errno));
  if (S_ISLNK(st.st_mode)) return fail(path.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail(path.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail(path.string() + " is owned by another user");
  return {};
}

}  // namespace

Result<std::filesystem::path> ensure_private_temp_root(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return fail("no data folder for the private temporary folder");
  if (auto ok = check_owned_folder(data_dir); !ok) return std::unexpected(ok.error());
  const std::filesystem::path root = data_dir / kPrivateTempFolderName;
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create " + root.string() + ": " + errno_text(errno));
  if (auto ok = check_owned_folder(root); !ok) return std::unexpected(ok.error());
  if (auto ok = make_folder_private(root); !ok) return std::unexpected(ok.error());
  return root;
}

Status make_folder_private(const std::filesystem::path& folder) {
  if (auto ok = check_owned_folder(folder); !ok) return ok;
  // Opened without following a link, then checked again and tightened through the descriptor, so
  // the folder checked is the folder changed even if the name was swapped meanwhile.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return fail("cannot open " + folder.string() + ": " + errno_text(errno));
  }
  struct stat st {};
  Status verdict;
  if (::fstat(fd, &st) != 0)
    verdict = fail("cannot inspect " + folder.string() + ": " + errno_text(errno));
  else if (st.st_uid != ::geteuid())
    verdict = fail(folder.string() + " is owned by another user");
  else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    verdict = fail("cannot make " + folder.string() + " private: " + errno_text(errno));
  ::close(fd);
  return verdict;
}

Status create_private_folders(const std::filesystem::path& folder) {
  // Walk down from the first missing ancestor, so that every folder made here gets 0700 (mkdir's
  // mode is narrowed by the umask, never widened) and folders that existed keep their modes.
  std::vector<std::filesystem::path> missing;
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return fail(errno_text(ENOTDIR));
  return {};
}

Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& root,
                                                    std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos)
    return fail("a temporary folder prefix cannot hold '/' or NUL");
  std::string pattern = (root / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)  // mkdtemp creates the folder 0700
    return fail("cannot create a temporary folder in " + root.string() + ": " + errno_text(errno));
  return std::filesystem::path(pattern);
}

}  // namespace sivo
