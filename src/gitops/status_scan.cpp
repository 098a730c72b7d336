#include "gitops/status_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/usable_cores.h"
#include "gitops/git_lib.h"

namespace sivo::gitops {
namespace {

// Below this many entries a thread costs more than the file checks it takes over.
constexpr size_t kEntriesPerThread = 1000;
constexpr unsigned kMaxThreads = 4;
constexpr size_t kHashBytes = GIT_OID_RAWSZ;

// One entry of the index file: the file data git recorded for it, and its path.
struct IndexEntry {
  uint32_t ctime_s, ctime_ns, mtime_s, mtime_ns, ino, mode, size;
  std::string path;
};

// What the scan needs of the index file.
struct IndexFile {
  std::vector<IndexEntry> entries;
  std::optional<git_oid> cached_tree;  // the whole index's tree, when the file's record of it is valid
  int64_t written_seconds = 0;         // the file's own modification time
};

uint32_t big_endian32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool read_whole(int fd, size_t size, std::string& out) {
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool checksum_holds(const std::string& file) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(file.data(), file.size() - kHashBytes, digest, &length, EVP_sha1(), nullptr) != 1)
    return false;
  return length == kHashBytes && std::memcmp(digest, file.data() + file.size() - kHashBytes, kHashBytes) == 0;
}

// A decimal count of a cached tree record ("-1" marks a folder changed since it was recorded).
bool read_count(std::string_view& data, char end, int64_t& out) {
  const size_t stop = data.find(end);
  if (stop == std::string_view::npos || stop == 0) return false;
  const auto [ptr, ec] = std::from_chars(data.data(), data.data() + stop, out);
  if (ec != std::errc() || ptr != data.data() + stop) return false;
  data.remove_prefix(stop + 1);
  return true;
}

// The whole tree's record of a "TREE" extension: an empty path, its entry count, its folder count
// and, when the count is not -1, the tree's id. git and libgit2 drop a folder's record (and its
// parents') whenever an entry under it changes, so a valid root record is the index's own tree.
std::optional<git_oid> root_tree_record(std::string_view data, size_t entry_count) {
  if (data.empty() || data[0] != '\0') return std::nullopt;
  data.remove_prefix(1);
  int64_t entries = 0, folders = 0;
  if (!read_count(data, ' ', entries) || !read_count(data, '\n', folders)) return std::nullopt;
  if (entries != static_cast<int64_t>(entry_count) || data.size() < kHashBytes) return std::nullopt;
  git_oid id;
  git_oid_fromraw(&id, reinterpret_cast<const unsigned char*>(data.data()));
  return id;
}

// Reads the index file (versions 2 to 4) the way git lays it out. Nothing when the file is
// damaged, or holds what the scan leaves to libgit2: unmerged, intent-to-add, sparse or submodule
// entries, a split or sparse index.
std::optional<IndexFile> read_index_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string file;
  const bool read = ::fstat(fd, &st) == 0 && read_whole(fd, static_cast<size_t>(st.st_size), file);
  ::close(fd);
  if (!read || file.size() < 12 + kHashBytes || file.compare(0, 4, "DIRC") != 0 || !checksum_holds(file))
    return std::nullopt;
  IndexFile out;
  out.written_seconds = st.st_mtim.tv_sec;
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  const uint32_t version = big_endian32(bytes + 4);
  const uint32_t count = big_endian32(bytes + 8);
  if (version < 2 || version > 4) return std::nullopt;
  const size_t end = file.size() - kHashBytes;
  constexpr size_t kFixed = 62;  // ten stat words, the object id, the flags
  out.entries.reserve(count);
  std::string previous;
  size_t pos = 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + kFixed > end) return std::nullopt;
    const unsigned char* e = bytes + pos;
    const uint32_t flags = (uint32_t(e[60]) << 8) | e[61];
    if ((flags & 0x3000) != 0) return std::nullopt;  // an unmerged stage
    size_t name = pos + kFixed;
    if (flags & 0x4000) {
      if (version < 3 || name + 2 > end) return std::nullopt;
      // Intent-to-add and skip-worktree entries.
      if (((uint32_t(bytes[name]) << 8) | bytes[name + 1]) & 0x6000) return std::nullopt;
      name += 2;
    }
    IndexEntry entry{big_endian32(e),      big_endian32(e + 4),  big_endian32(e + 8),  big_endian32(e + 12),
                     big_endian32(e + 20), big_endian32(e + 24), big_endian32(e + 36), {}};
    if (entry.mode == GIT_FILEMODE_COMMIT) return std::nullopt;
    size_t strip = 0;
    if (version == 4) {
      // A prefix-compressed path: how many bytes of the previous path to drop, then the rest.
      if (name >= end) return std::nullopt;
      unsigned char c = bytes[name++];
      strip = c & 0x7f;
      while (c & 0x80) {
        if (name >= end || strip > previous.size()) return std::nullopt;
        c = bytes[name++];
        strip = ((strip + 1) << 7) | (c & 0x7f);
      }
      if (strip > previous.size()) return std::nullopt;
    }
    const void* nul = name < end ? std::memchr(file.data() + name, '\0', end - name) : nullptr;
    if (!nul) return std::nullopt;
    const size_t stop = static_cast<size_t>(static_cast<const char*>(nul) - file.data());
    if (version == 4) {
      entry.path = previous.substr(0, previous.size() - strip) + file.substr(name, stop - name);
      previous = entry.path;
      pos = stop + 1;
    } else {
      entry.path = file.substr(name, stop - name);
      // One to eight NULs pad each entry to a multiple of eight bytes.
      pos += ((stop - pos) + 8) & ~size_t(7);
    }
    out.entries.push_back(std::move(entry));
  }
  while (pos + 8 <= end) {
    const uint32_t size = big_endian32(bytes + pos + 4);
    if (pos + 8 + size > end) return std::nullopt;
    const std::string_view signature(file.data() + pos, 4);
    if (signature == "TREE") {
      out.cached_tree = root_tree_record(std::string_view(file.data() + pos + 8, size), count);
    } else if (signature[0] < 'A' || signature[0] > 'Z') {
      return std::nullopt;  // an extension git requires readers to understand ("link", "sdir")
    }
    pos += 8 + size;
  }
  return out;
}

bool same_time(uint32_t stored_s, uint32_t stored_ns, const timespec& actual) {
  if (stored_s != static_cast<uint32_t>(actual.tv_sec)) return false;
  // An index written without nanoseconds compares whole seconds, as git itself does; the racy
  // rule below covers a change within the second the entry was recorded.
  return stored_ns == 0 || stored_ns == static_cast<uint32_t>(actual.tv_nsec);
}

bool same_mode(uint32_t stored, mode_t actual) {
  if (S_ISLNK(actual)) return stored == GIT_FILEMODE_LINK;
  if (S_ISREG(actual))
    return stored == ((actual & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB);
  return false;
}

// True when the file data proves the file is what the entry recorded. An entry recorded in the
// same second as the index file (or later) is "racy": the file may have changed again within
// that second without its time showing it, so only its content can tell.
bool entry_unchanged(const IndexEntry& e, const struct stat& st, int64_t index_seconds) {
  return same_mode(e.mode, st.st_mode) && same_time(e.mtime_s, e.mtime_ns, st.st_mtim) &&
         same_time(e.ctime_s, e.ctime_ns, st.st_ctim) && e.size == static_cast<uint32_t>(st.st_size) &&
         e.ino == static_cast<uint32_t>(st.st_ino) && static_cast<int64_t>(e.mtime_s) < index_seconds;
}

// Checks the entries from `from` to `to` against their files. Each folder is opened once and its
// files looked up by name, so the kernel walks a file's whole path only once per folder.
void check_entries(const std::string& root, const std::vector<IndexEntry>& entries, size_t from, size_t to,
                   int64_t index_seconds, std::vector<char>& changed) {
  int folder_fd = -1;
  std::string_view folder = "\n";  // no path has a line break: the first entry opens its folder
  std::string name;
  for (size_t i = from; i < to; ++i) {
    const std::string_view path = entries[i].path;
    const size_t slash = path.rfind('/');
    const std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (parent != folder) {
      if (folder_fd >= 0) ::close(folder_fd);
      folder = parent;
      folder_fd = ::open((root + std::string(parent)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    name.assign(slash == std::string_view::npos ? path : path.substr(slash + 1));
    struct stat st {};
    if (folder_fd < 0 || ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !entry_unchanged(entries[i], st, index_seconds))
      changed[i] = 1;
  }
  if (folder_fd >= 0) ::close(folder_fd);
}

// Reads the working tree's folders for names the index lacks.
class FolderWalk {
 public:
  FolderWalk(git_repository* repo, std::string root, const std::vector<IndexEntry>& entries,
             const std::unordered_set<std::string_view>& folders, bool untracked,
             std::vector<std::string>& out)
      : repo_(repo),
        root_(std::move(root)),
        entries_(entries),
        folders_(folders),
        untracked_(untracked),
        out_(out) {}

  // False when the tree holds something only libgit2's own walk answers for.
  bool walk(const std::string& folder) {
    DIR* dir = ::opendir((root_ + folder).c_str());
    if (!dir) return false;
    std::vector<std::string> subfolders;
    bool ok = true;
    while (dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        if (folder.empty()) continue;
        ok = false;  // a nested repository
        break;
      }
      std::string rel = folder + std::string(name);
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat((root_ + rel).c_str(), &st) != 0) {
          ok = false;
          break;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        subfolders.push_back(std::move(rel));
        continue;
      }
      // A link standing where the index has a folder: git reads the folder's entries as gone.
      if (type == DT_LNK && folders_.contains(rel)) {
        ok = false;
        break;
      }
      if (untracked_ && !tracked(rel)) out_.push_back(std::move(rel));
    }
    ::closedir(dir);
    if (!ok) return false;
    for (const std::string& sub : subfolders) {
      if (!folders_.contains(sub)) {
        if (!untracked_) continue;
        int ignored = 0;
        if (git_ignore_path_is_ignored(&ignored, repo_, (sub + "/").c_str()) != 0) return false;
        if (ignored) continue;
      }
      if (!walk(sub + "/")) return false;
    }
    return true;
  }

 private:
  // The index is sorted by path bytes, as string_view compares them.
  bool tracked(std::string_view rel) const {
    const auto it = std::lower_bound(
        entries_.begin(), entries_.end(), rel,
        [](const IndexEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
    return it != entries_.end() && it->path == rel;
  }

  git_repository* repo_;
  const std::string root_;
  const std::vector<IndexEntry>& entries_;
  const std::unordered_set<std::string_view>& folders_;
  const bool untracked_;
  std::vector<std::string>& out_;
};

// Both sides of every difference between HEAD's tree and the index. The index's own record of
// its tree, when it is HEAD's, says there is none without reading a tree.
bool add_head_differences(git_repository* repo, const IndexFile& file, StatusCandidates& out) {
  git_object* raw_tree = nullptr;
  if (git_revparse_single(&raw_tree, repo, "HEAD^{tree}") != 0) return false;
  ObjectPtr tree(raw_tree);
  if (file.cached_tree && git_oid_equal(&*file.cached_tree, git_object_id(raw_tree))) {
    out.index_is_head = true;
    return true;
  }
  git_index* index = nullptr;
  if (git_repository_index(&index, repo) != 0) return false;
  IndexPtr owned(index);
  git_diff* raw_diff = nullptr;
  if (git_diff_tree_to_index(&raw_diff, repo, reinterpret_cast<git_tree*>(raw_tree), index, nullptr) != 0)
    return false;
  DiffPtr diff(raw_diff);
  const size_t n = git_diff_num_deltas(raw_diff);
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(raw_diff, i);
    if (delta->old_file.path) out.paths.emplace_back(delta->old_file.path);
    if (delta->new_file.path) out.paths.emplace_back(delta->new_file.path);
  }
  return true;
}

}  // namespace

std::optional<StatusCandidates> status_candidate_paths(git_repository* repo, bool untracked) {
  const auto workdir = workdir_of(repo);
  if (!workdir || git_repository_head_unborn(repo) != 0) return std::nullopt;
  {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) != 0) return std::nullopt;
    ConfigPtr config(raw);
    int ignore_case = 0;
    if (git_config_get_bool(&ignore_case, raw, "core.ignorecase") == 0 && ignore_case) return std::nullopt;
  }
  const std::string index_path = std::string(git_repository_path(repo)) + "index";
  std::optional<IndexFile> file = read_index_file(index_path);
  if (!file) return std::nullopt;
  const std::vector<IndexEntry>& entries = file->entries;
  std::unordered_set<std::string_view> folders;
  for (const IndexEntry& e : entries) {
    const std::string_view path = e.path;
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (!folders.insert(path.substr(0, slash)).second) break;
    }
  }

  // The file checks run on helper threads while this one reads the folders.
  const std::string root = *workdir + "/";
  std::vector<char> changed(entries.size(), 0);
  const unsigned cores = usable_cores();
  const size_t threads =
      std::clamp<size_t>(entries.size() / kEntriesPerThread, 1, std::min(cores, kMaxThreads));
  const size_t share = (entries.size() + threads - 1) / threads;
  StatusCandidates found;
  std::vector<std::string>& out = found.paths;
  bool walked = false;
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 0; t < threads; ++t) {
      const size_t from = std::min(entries.size(), t * share), to = std::min(entries.size(), (t + 1) * share);
      helpers.emplace_back(
          [&, from, to] { check_entries(root, entries, from, to, file->written_seconds, changed); });
    }
    FolderWalk walk(repo, root, entries, folders, untracked, out);
    walked = walk.walk("");
  }
  if (!walked) return std::nullopt;
  for (size_t i = 0; i < entries.size(); ++i)
    if (changed[i]) out.push_back(entries[i].path);
  if (!add_head_differences(repo, *file, found)) return std::nullopt;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return found;
}

}  // namespace sivo::gitops
