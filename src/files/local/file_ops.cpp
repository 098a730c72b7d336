#include "files/local/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/text.h"

namespace sivo::files {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string errno_text(int code) { return std::strerror(code); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string random_suffix() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(12, '0');
  for (char& c : s) c = kHex[rd() % 16];
  return s;
}

json entry_of(const fs::directory_entry& entry, const std::string& path_text) {
  json e;
  e["name"] = text::lossy_utf8(entry.path().filename().string());
  e["path"] = text::lossy_utf8(path_text);
  struct stat st {};
  const bool meta = ::lstat(entry.path().c_str(), &st) == 0;
  e["is_dir"] = meta && S_ISDIR(st.st_mode);
  e["size"] = meta ? static_cast<uint64_t>(st.st_size) : 0;
  const fs::path ext = entry.path().extension();
  e["ext"] = ext.empty() || !text::is_valid_utf8(ext.string()) ? "" : ext.string();
  if (meta && st.st_mtim.tv_sec >= 0)
    e["mtime"] = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  else
    e["mtime"] = nullptr;
  return e;
}

size_t count_lines(std::string_view s) {
  if (s.empty()) return 0;
  size_t n = static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  return s.back() == '\n' ? n : n + 1;
}

}  // namespace

std::string normalize_share_path(std::string_view raw) {
  std::string s(text::trim(raw));
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t end = std::min(s.find('/', start), s.size());
    const std::string_view piece = std::string_view(s).substr(start, end - start);
    if (!piece.empty() && piece != ".") out += "/" + std::string(piece);
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

std::string join_share_path(std::string_view folder, std::string_view name) {
  const std::string base = normalize_share_path(folder);
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  while (!n.empty() && n.front() == '/') n.erase(0, 1);
  while (!n.empty() && n.back() == '/') n.pop_back();
  return base == "/" ? "/" + n : base + "/" + n;
}

std::string_view language_of(const fs::path& path) {
  const std::string ext = text::ascii_lower(path.extension().string());
  static constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
      {".rs", "rust"},        {".js", "javascript"}, {".mjs", "javascript"}, {".cjs", "javascript"},
      {".jsx", "javascript"}, {".ts", "typescript"}, {".tsx", "typescript"}, {".html", "html"},
      {".htm", "html"},       {".css", "css"},       {".json", "json"},      {".md", "markdown"},
      {".py", "python"},      {".sh", "shell"},      {".bash", "shell"},     {".yml", "yaml"},
      {".yaml", "yaml"},      {".toml", "toml"}};
  for (const auto& [e, language] : kLanguages)
    if (ext == e) return language;
  return "text";
}

json list_directory(const fs::path& folder, const std::string& shown_path,
                    const std::optional<std::string>& share_folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return json{{"detail", ec.message()}, {"entries", json::array()}};
  std::vector<json> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::string path_text = share_folder ? join_share_path(*share_folder, name) : it->path().string();
    entries.push_back(entry_of(*it, path_text));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    const bool da = a["is_dir"].get<bool>(), db = b["is_dir"].get<bool>();
    if (da != db) return da;
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  if (entries.size() > kListingCap) entries.resize(kListingCap);
  return json{{"entries", std::move(entries)}, {"path", text::lossy_utf8(shown_path)}};
}

Result<std::string> read_regular_file(const fs::path& path, uint64_t max_bytes) {
  // O_NONBLOCK so that opening a FIFO never waits for a writer; O_NOFOLLOW so that a link put in
  // place after the path rule resolved the path is refused.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string out;
  char buffer[65536];
  while (out.size() < max_bytes) {
    const ssize_t n = ::read(fd.get(), buffer, std::min<uint64_t>(sizeof buffer, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

json read_text_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return json{{"detail", errno_text(errno)}};
  // A folder is answered with the system's own word for reading one.
  if (S_ISDIR(st.st_mode)) return json{{"detail", errno_text(EISDIR)}};
  auto head = read_regular_file(path, kReadCap);
  if (!head) return json{{"detail", head.error().message}};
  const std::string content = text::lossy_utf8(*head);
  const auto bytes = static_cast<uint64_t>(st.st_size);
  return json{{"content", content},
              {"lines", count_lines(content)},
              {"language", language_of(path)},
              {"truncated", bytes > kReadCap},
              {"path", path.string()},
              {"bytes", bytes}};
}

Status write_file_atomic(const fs::path& path, std::string_view content) {
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".sivo-" + random_suffix());
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    mode = st.st_mode & 07777;
  }
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return fail(errno_text(errno));
  auto undo = [&temp] { ::unlink(temp.c_str()); };
  if (auto w = write_all(fd.get(), content); !w) {
    undo();
    return w;
  }
  if (::fsync(fd.get()) != 0 || ::fchmod(fd.get(), mode) != 0) {
    const int e = errno;
    undo();
    return fail(errno_text(e));
  }
  if (::close(fd.release()) != 0) {
    const int e = errno;
    undo();
    return fail(errno_text(e));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    undo();
    return fail(errno_text(e));
  }
  // The rename itself is made durable with the folder.
  Fd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

Status move_entry(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return fail(errno_text(errno));
  return {};
}

Status remove_entry(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // links are removed, never followed
  if (ec) return fail(ec.message());
  return {};
}

Result<uint64_t> write_piece(const fs::path& path, uint64_t offset, std::string_view piece) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (offset == 0 ? O_TRUNC : 0);
  Fd fd(::open(path.c_str(), flags, 0644));
  if (fd.get() < 0) return fail(errno_text(errno));
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(errno_text(errno));
  if (auto w = write_all(fd.get(), piece); !w) return std::unexpected(w.error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return uint64_t{0};
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace sivo::files
