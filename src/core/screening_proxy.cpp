#include "core/screening_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/socket_relay.h"
#include "core/text.h"

namespace sivo {
namespace {

constexpr size_t kMaxHeadBytes = 32 * 1024;
// A side that sends nothing for this long has gone quiet for good.
constexpr int kIdleMillis = 120'000;
constexpr auto kConnectLimit = std::chrono::seconds(20);
// Tunnels open at once; a program that opens more is told to wait.
constexpr size_t kMaxOpenConnections = 32;

// Reads until the end of the request head; the bytes read past it stay in `head` after `end`.
bool read_head(int fd, int wake, std::string& head, size_t& end) {
  char buffer[4096];
  while (head.size() < kMaxHeadBytes) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, kIdleMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.append(buffer, static_cast<size_t>(n));
    if (const size_t at = head.find("\r\n\r\n"); at != std::string::npos) {
      end = at + 4;
      return true;
    }
  }
  return false;
}

// The request's head with an origin-form target, the proxy's own headers gone and the
// connection closed after one answer: a second request on it would skip the screen.
std::string origin_form_head(std::string_view head, std::string_view method, std::string_view target,
                             std::string_view version) {
  std::string path = "/";
  const size_t authority = target.find("://");
  if (authority != std::string_view::npos) {
    const size_t slash = target.find_first_of("/?#", authority + 3);
    if (slash != std::string_view::npos) {
      path = std::string(target.substr(slash));
      if (path.front() != '/') path.insert(path.begin(), '/');
    }
  }
  if (const size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  std::string out = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const size_t next = head.find("\r\n", at + 2);
    if (next == std::string_view::npos || next == at + 2) break;
    const std::string_view line = head.substr(at + 2, next - at - 2);
    const std::string name = text::ascii_lower(line.substr(0, line.find(':')));
    if (name != "proxy-connection" && name != "proxy-authorization" && name != "connection" &&
        name != "keep-alive")
      out.append(line).append("\r\n");
    at = next;
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace

ScreeningProxy::ScreeningProxy(OutboundPolicy policy, uint64_t max_bytes)
    : policy_(std::move(policy)), max_bytes_(max_bytes) {}

// Both directions until either side ends, goes quiet, the proxy stops or the answers passed the
// byte bound.
void ScreeningProxy::relay(int client, int upstream) {
  char buffer[65536];
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {connections_.wake_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, kIdleMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[2].revents != 0 || over_limit_.load()) return;
    if (fds[0].revents != 0 && !relay_some(client, upstream)) return;
    if (fds[1].revents != 0) {
      ssize_t n = 0;
      do n = ::read(upstream, buffer, sizeof buffer);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return;
      const uint64_t total = received_.fetch_add(static_cast<uint64_t>(n)) + static_cast<uint64_t>(n);
      if (max_bytes_ != 0 && total > max_bytes_) {
        if (!over_limit_.exchange(true)) {
          std::lock_guard lock(mutex_);
          refusals_.push_back("the download passed its limit of " +
                              (max_bytes_ >= (1u << 20) ? std::to_string(max_bytes_ >> 20) + " MB"
                                                        : std::to_string(max_bytes_ >> 10) + " KB"));
        }
        // Every other tunnel sees the flag at its next wake-up.
        connections_.wake();
        return;
      }
      if (!send_all(client, buffer, static_cast<size_t>(n))) return;
    }
  }
}

ScreeningProxy::~ScreeningProxy() { stop(); }

Status ScreeningProxy::start() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail(std::string("proxy: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 32) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(listener);
    return fail("proxy: " + reason);
  }
  port_ = ntohs(addr.sin_port);
  return connections_.start(listener, [this](int client) { serve(client); },
                            {.max_open = kMaxOpenConnections,
                             .busy_answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                            "Connection: close\r\n\r\n",
                             // Past the byte bound nothing more is served.
                             .admit = [this] { return !over_limit_.load(); }});
}

std::string ScreeningProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ScreeningProxy::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

void ScreeningProxy::refuse(int client, int status, const std::string& reason, bool screened) {
  if (screened) {
    std::lock_guard lock(mutex_);
    refusals_.push_back(reason);
  }
  const std::string body = reason + "\n";
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + (status == 403 ? " Forbidden" : " Bad Request") +
                             "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
  send_all(client, answer.data(), answer.size());
}

void ScreeningProxy::serve(int client) {
  std::string head;
  size_t end = 0;
  if (!read_head(client, connections_.wake_fd(), head, end)) {
    ::close(client);
    return;
  }
  const std::string_view first = std::string_view(head).substr(0, head.find("\r\n"));
  const size_t space1 = first.find(' ');
  const size_t space2 = space1 == std::string_view::npos ? space1 : first.find(' ', space1 + 1);
  if (space2 == std::string_view::npos) {
    refuse(client, 400, "not an HTTP request", false);
    ::close(client);
    return;
  }
  const std::string method(first.substr(0, space1));
  const std::string target(first.substr(space1 + 1, space2 - space1 - 1));
  const std::string version(first.substr(space2 + 1));
  const bool tunnel = method == "CONNECT";
  if (!tunnel && !text::ascii_lower(target).starts_with("http://")) {
    refuse(client, 400, "only absolute http addresses and CONNECT tunnels are proxied", false);
    ::close(client);
    return;
  }
  // A tunnel's authority is judged as the https address it opens.
  auto screened = validate_public_http_url(tunnel ? "https://" + target + "/" : target, policy_);
  if (!screened) {
    refuse(client, 403, screened.error(), true);
    ::close(client);
    return;
  }
  const int upstream =
      connect_to_address(screened->address, static_cast<uint16_t>(screened->port), kConnectLimit);
  if (upstream < 0) {
    const std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(client, answer.data(), answer.size());
    ::close(client);
    return;
  }
  admitted_.fetch_add(1);
  bool sent = false;
  if (tunnel) {
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    sent = send_all(client, kEstablished.data(), kEstablished.size()) &&
           send_all(upstream, head.data() + end, head.size() - end);
  } else {
    const std::string rewritten = origin_form_head(std::string_view(head).substr(0, end), method, target, version);
    sent = send_all(upstream, rewritten.data(), rewritten.size()) &&
           send_all(upstream, head.data() + end, head.size() - end);
  }
  if (sent) relay(client, upstream);
  ::close(upstream);
  ::close(client);
}

void ScreeningProxy::stop() { connections_.stop(); }

}  // namespace sivo
