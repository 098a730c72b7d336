// Test helper: a scripted HTTP/1.1 server on a 127.0.0.1 port (a free one unless one is asked for)
// made of plain sockets. Each connection reads one request and hands it with the raw socket to the
// test's handler, which writes whatever bytes the case needs (a stream in pieces, a stall, a half
// body, nothing).
// Handlers that stall wait on `wait_release()`, which the server's end releases.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sivo::testing {

struct StubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class StubHttpServer;

class StubConnection {
 public:
  StubConnection(int fd, StubHttpServer& server) : fd_(fd), server_(server) {}
  // Writes all bytes; false when the peer has gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // A status line and headers for a body that runs until the connection closes.
  bool send_head(int status, std::string_view content_type, const std::vector<std::string>& extra = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) +
                       " X\r\nContent-Type: " + std::string(content_type) + "\r\nConnection: close\r\n";
    for (const auto& h : extra) head += h + "\r\n";
    return send(head + "\r\n");
  }
  // A whole answer with its length.
  bool send_response(int status, std::string_view content_type, std::string_view body,
                     const std::vector<std::string>& extra = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) +
                       " X\r\nContent-Type: " + std::string(content_type) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    for (const auto& h : extra) head += h + "\r\n";
    return send(head + "\r\n" + std::string(body));
  }
  // Blocks until the server ends or the peer closes the connection.
  void wait_release();
  // Whether the peer has closed its end (a read finds the end of the stream), without waiting.
  bool peer_closed() const {
    char probe;
    return ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  int fd_;
  StubHttpServer& server_;
};

class StubHttpServer {
 public:
  using Handler = std::function<void(const StubRequest&, StubConnection&)>;

  // `port` 0 takes a free one; another port is taken as asked (throws when it is in use).
  // `address` is the IPv4 address to listen on (a test in a network namespace of its own may give
  // the stand-in an address other than loopback).
  explicit StubHttpServer(Handler handler, uint16_t port = 0, const std::string& address = "127.0.0.1")
      : handler_(std::move(handler)), address_(address) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("stub server bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~StubHttpServer() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
  }
  std::vector<StubRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Releases handlers blocked in wait_release() without stopping the server.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  friend class StubConnection;

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stopped_) {
        ::close(fd);
        return;
      }
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool read_request(int fd, StubRequest& req) {
    std::string buf;
    char tmp[65536];
    size_t header_end;
    while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
      auto n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::string_view head(buf.data(), header_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      auto line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers[name] = std::string(value);
      }
      pos = end + 2;
    }
    size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    req.body = buf.substr(header_end + 4);
    while (req.body.size() < length) {
      auto n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      req.body.append(tmp, static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    StubRequest req;
    if (read_request(fd, req)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      StubConnection conn(fd, *this);
      handler_(req, conn);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Handler handler_;
  std::string address_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<StubRequest> requests_;
  bool stopped_ = false;
  bool released_ = false;
};

inline void StubConnection::wait_release() {
  std::unique_lock lock(server_.mutex_);
  while (!server_.stopped_ && !server_.released_) {
    server_.cv_.wait_for(lock, std::chrono::milliseconds(5));
    // A peer that closed its end reads as end of file: nothing will read what we would send.
    if (peer_closed()) return;
  }
}

}  // namespace sivo::testing
