#include "files/remote/ssh_browse.h"

#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/process.h"
#include "core/text.h"
#include "core/whole_file.h"

namespace sivo::files {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A TCP connection to host:port within `limit`; -1 and the reason otherwise.
int connect_within(const std::string& host, uint16_t port, std::chrono::milliseconds limit,
                   std::string& why) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    why = gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      why = std::strerror(errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      why = err ? std::strerror(err) : "connection timed out";
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string session_error(LIBSSH2_SESSION* session, std::string_view step) {
  char* message = nullptr;
  int length = 0;
  const int code = libssh2_session_last_error(session, &message, &length, 0);
  if (code == LIBSSH2_ERROR_TIMEOUT) return "SSH failed: " + std::string(step) + " timed out";
  return "SSH failed: " + std::string(step) + ": " + std::string(message ? message : "unknown error", length);
}

// Owns the session's pieces so that every way out frees them in order.
struct Connection {
  int fd = -1;
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_SFTP* sftp = nullptr;
  LIBSSH2_SFTP_HANDLE* dir = nullptr;
  ~Connection() {
    if (dir) libssh2_sftp_closedir(dir);
    if (sftp) libssh2_sftp_shutdown(sftp);
    if (session) {
      libssh2_session_disconnect(session, "done");
      libssh2_session_free(session);
    }
    if (fd >= 0) ::close(fd);
  }
};

// Accepts a new host's key into the account's file; refuses one that differs from the kept one.
Status check_host_key(LIBSSH2_SESSION* session, const SshTarget& target, const fs::path& known_hosts) {
  size_t key_length = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(session, &key_length, &key_type);
  if (!key) return fail(session_error(session, "host key"));
  LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(session);
  if (!hosts) return fail("SSH failed: known hosts");
  std::error_code ec;
  if (fs::exists(known_hosts, ec))
    libssh2_knownhost_readfile(hosts, known_hosts.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  int type_mask = 0;
  switch (key_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      type_mask = LIBSSH2_KNOWNHOST_KEY_SSHRSA;
      break;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      type_mask = LIBSSH2_KNOWNHOST_KEY_ED25519;
      break;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      type_mask = LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
      break;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      type_mask = LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
      break;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      type_mask = LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
      break;
    default:
      type_mask = LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
      break;
  }
  const int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | type_mask;
  libssh2_knownhost* match = nullptr;
  const int found =
      libssh2_knownhost_checkp(hosts, target.host.c_str(), target.port, key, key_length, mask, &match);
  Status result;
  if (found == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
    result =
        fail("SSH failed: the host key of " + target.host + " has changed since the first contact; refused");
  } else if (found != LIBSSH2_KNOWNHOST_CHECK_MATCH) {
    const std::string name =
        target.port == 22 ? target.host : "[" + target.host + "]:" + std::to_string(target.port);
    if (libssh2_knownhost_addc(hosts, name.c_str(), nullptr, key, key_length, nullptr, 0, mask, nullptr) !=
            0 ||
        libssh2_knownhost_writefile(hosts, known_hosts.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
      result = fail("SSH failed: could not keep the host key");
  }
  libssh2_knownhost_free(hosts);
  return result;
}

}  // namespace

bool is_safe_remote_arg(std::string_view text) {
  if (!text.empty() && text.front() == '-') return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  // C1 controls U+0080..U+009F, as UTF-8 (C2 80..C2 9F).
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return false;
  return true;
}

SshKeys ssh_keys_in(const fs::path& folder, int64_t account) {
  return {folder / "id_ed25519", folder / ("known_hosts_" + std::to_string(account))};
}

Result<std::string> ensure_ssh_key(const SshKeys& keys) {
  std::error_code ec;
  fs::create_directories(keys.private_key.parent_path(), ec);
  fs::permissions(keys.private_key.parent_path(), fs::perms::owner_all, ec);
  const fs::path pub = keys.private_key.string() + ".pub";
  if (!fs::exists(keys.private_key, ec)) {
    auto made = run_process(
        {.program = "ssh-keygen",
         .args = {"-q", "-t", "ed25519", "-N", "", "-C", "sivora", "-f", keys.private_key.string()},
         .allow_listed_env = true,
         .time_limit = std::chrono::seconds(30)});
    if (!made || made->exit_code != 0) return fail("ssh-keygen could not make the key");
  } else if (!fs::exists(pub, ec)) {
    // Only the private half: its public half is derived, never a new pair asked over it.
    auto derived = run_process({.program = "ssh-keygen",
                                .args = {"-y", "-f", keys.private_key.string()},
                                .allow_listed_env = true,
                                .time_limit = std::chrono::seconds(30)});
    if (!derived || derived->exit_code != 0) return fail("ssh-keygen could not read the key");
    std::ofstream out(pub);
    out << derived->out;
    if (!out.flush()) return fail("could not keep the public key");
  }
  auto text = read_whole_file(pub);
  if (!text) return fail("could not read the public key");
  return std::string(text::trim(*text));
}

Result<json> ssh_list_folder(const SshTarget& target, const SshKeys& keys, std::chrono::milliseconds limit) {
  if (auto key = ensure_ssh_key(keys); !key) return std::unexpected(key.error());
  Connection c;
  std::string why;
  c.fd = connect_within(target.host, target.port, limit, why);
  if (c.fd < 0) return fail("SSH failed: " + why);
  c.session = libssh2_session_init();
  if (!c.session) return fail("SSH failed: no session");
  libssh2_session_set_blocking(c.session, 1);
  libssh2_session_set_timeout(c.session, static_cast<long>(limit.count()));
  if (libssh2_session_handshake(c.session, c.fd) != 0) return fail(session_error(c.session, "handshake"));
  if (auto checked = check_host_key(c.session, target, keys.known_hosts); !checked)
    return std::unexpected(checked.error());
  const std::string pub = keys.private_key.string() + ".pub";
  if (libssh2_userauth_publickey_fromfile(c.session, target.user.c_str(), pub.c_str(),
                                          keys.private_key.c_str(), "") != 0)
    return fail(session_error(c.session, "sign-in"));
  c.sftp = libssh2_sftp_init(c.session);
  if (!c.sftp) return fail(session_error(c.session, "SFTP"));
  c.dir = libssh2_sftp_opendir(c.sftp, target.path.c_str());
  if (!c.dir)
    return fail("SSH failed: cannot open " + target.path + " (SFTP error " +
                std::to_string(libssh2_sftp_last_error(c.sftp)) + ")");
  json entries = json::array();
  char name[4096];
  char longentry[4096];
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const int n = libssh2_sftp_readdir_ex(c.dir, name, sizeof name, longentry, sizeof longentry, &attrs);
    if (n < 0) return fail(session_error(c.session, "listing"));
    if (n == 0) break;
    const std::string entry_name(name, static_cast<size_t>(n));
    if (entry_name == "." || entry_name == "..") continue;
    const bool have_perms = attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS;
    const std::string long_text(longentry);
    json e;
    e["name"] = text::lossy_utf8(entry_name);
    e["path"] = text::lossy_utf8(target.path == "/" ? "/" + entry_name : target.path + "/" + entry_name);
    e["is_dir"] = have_perms && LIBSSH2_SFTP_S_ISDIR(attrs.permissions);
    e["is_link"] = have_perms && LIBSSH2_SFTP_S_ISLNK(attrs.permissions);
    e["size"] = attrs.flags & LIBSSH2_SFTP_ATTR_SIZE ? json(attrs.filesize) : json(nullptr);
    e["mtime"] = attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME ? json(attrs.mtime) : json(nullptr);
    e["permissions"] = long_text.substr(0, long_text.find(' '));
    entries.push_back(std::move(e));
  }
  return json{{"entries", std::move(entries)}, {"host", target.host}, {"path", target.path}};
}

}  // namespace sivo::files
