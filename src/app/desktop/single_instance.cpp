#include "app/desktop/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::app::desktop {
namespace {

constexpr size_t kMaxMessageBytes = 64 * 1024;
constexpr int kHandOverTimeoutMs = 5000;

std::string system_error(const std::string& what) { return what + ": " + ::strerror(errno); }

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return fail("instance socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Reads until a line feed, the end, `limit` bytes or the time-out.
std::string read_line(int fd, int timeout_ms) {
  std::string data;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  while (data.size() < kMaxMessageBytes && data.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data.substr(0, data.find('\n'));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A private folder: created 0700; an existing one must belong to this user and is narrowed to 0700.
Status private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(system_error("cannot use instance folder " + text::quoted_escaped(folder.string())));
  if (st.st_uid != ::geteuid())
    return fail("instance folder " + text::quoted_escaped(folder.string()) + " belongs to another user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(system_error("cannot make instance folder private " + text::quoted_escaped(folder.string())));
  return {};
}

}  // namespace

std::filesystem::path instance_runtime_dir(const Env& env, const std::filesystem::path& data_dir) {
  const auto runtime = env.get("XDG_RUNTIME_DIR");
  if (runtime) {
    const std::filesystem::path folder(std::string(text::trim(*runtime)));
    if (folder.is_absolute()) return folder / "app.sivora.desktop";
  }
  return data_dir;
}

std::string encode_instance_message(const std::string& program, const std::vector<std::string>& args) {
  nlohmann::json message{{"program", program}, {"args", args}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::vector<std::string>> decode_instance_message(std::string_view line) {
  const auto message = parse_json_or_discarded(line);
  if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) return std::nullopt;
  std::vector<std::string> args;
  for (const auto& arg : message["args"]) {
    if (!arg.is_string()) return std::nullopt;
    args.push_back(arg.get<std::string>());
  }
  return args;
}

SingleInstanceListener::SingleInstanceListener(int lock_fd, int listen_fd)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {}

SingleInstanceListener::~SingleInstanceListener() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  ::close(stop_fd_);
  ::close(listen_fd_);
  ::close(lock_fd_);
}

void SingleInstanceListener::start(Callback callback) {
  thread_ = std::thread([this, callback = std::move(callback)] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      ucred cred{};
      socklen_t size = sizeof cred;
      // Only this user's own programs may hand arguments over.
      if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != ::geteuid()) {
        ::close(peer);
        continue;
      }
      auto args = decode_instance_message(read_line(peer, kHandOverTimeoutMs));
      if (args) {
        write_all(peer, "ok\n");
        callback(std::move(*args));
      } else {
        write_all(peer, "refused\n");
      }
      ::close(peer);
    }
  });
}

Result<SingleInstanceClaim> claim_single_instance(const std::filesystem::path& folder, const std::string& program,
                                                  const std::vector<std::string>& args) {
  if (auto ready = private_folder(folder); !ready) return std::unexpected(ready.error());
  const auto lock_path = folder / "desktop.instance.lock";
  const auto socket_path = folder / "desktop.sock";
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());

  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(system_error("cannot open instance lock " + text::quoted_escaped(lock_path.string())));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(socket_path.c_str());
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listen_fd, 8) != 0) {
      const std::string why = system_error("cannot listen on " + text::quoted_escaped(socket_path.string()));
      if (listen_fd >= 0) ::close(listen_fd);
      ::close(lock_fd);
      return fail(why);
    }
    ::chmod(socket_path.c_str(), 0600);
    SingleInstanceClaim claim;
    claim.first = true;
    claim.listener = std::make_unique<SingleInstanceListener>(lock_fd, listen_fd);
    return claim;
  }
  ::close(lock_fd);

  // Another start holds the lock: hand the arguments over. It may still be setting up its socket.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverTimeoutMs);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(system_error("cannot reach the running window"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      const bool sent = write_all(fd, encode_instance_message(program, args));
      const std::string reply = sent ? read_line(fd, kHandOverTimeoutMs) : "";
      ::close(fd);
      if (reply == "ok") return SingleInstanceClaim{};
      return fail("the running window did not take the hand-over");
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= until)
      return fail("another Sivora window holds " + text::quoted_escaped(lock_path.string()) + " but does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace sivo::app::desktop
