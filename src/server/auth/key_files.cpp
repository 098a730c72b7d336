#include "server/auth/key_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "server/auth/crypto_kit.h"

namespace sivo::server::auth {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int e) { return std::strerror(e); }

Result<std::string> read_trimmed(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("could not read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return std::string(text::trim(content.str()));
}

// Writes `value` to a file that must not exist yet: 0, or the errno of the failure (EEXIST when
// another start created the file first).
int create_exclusive(const fs::path& path, const std::string& value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const std::string line = value + "\n";
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return e;
    }
    written += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return 0;
}

}  // namespace

std::string make_jwt_secret() { return "sivo-" + uuid_v4() + "-" + uuid_v4() + "-" + uuid_v4(); }

std::string make_local_key() { return random_hex(32); }

Result<std::string> load_or_create_key_file(const fs::path& path, const std::function<std::string()>& make) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0)
        return fail("could not restrict " + path.string() + ": " + errno_text(errno));
      auto value = read_trimmed(path);
      if (!value) return value;
      if (!value->empty()) return value;
      // A blank file holds no usable secret: replace it.
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    const std::string value = make();
    const int error = create_exclusive(path, value);
    if (error == 0) return value;
    if (error != EEXIST) return fail("could not create " + path.string() + ": " + errno_text(error));
    // Another start created it between our look and our write: read theirs.
  }
  return fail("could not create " + path.string());
}

Result<AuthKeys> load_or_create_auth_keys(const fs::path& data_folder) {
  auto secret = load_or_create_key_file(data_folder / kJwtSecretFileName, make_jwt_secret);
  if (!secret) return std::unexpected(secret.error());
  auto local_key = load_or_create_key_file(data_folder / kLocalKeyFileName, make_local_key);
  if (!local_key) return std::unexpected(local_key.error());
  return AuthKeys{std::move(*secret), std::move(*local_key)};
}

}  // namespace sivo::server::auth
