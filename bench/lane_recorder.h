// A loopback relay in front of an engine that keeps a copy of every request sent through it. A
// bench points a node at the relay for one turn to learn the exact bodies the node sends the
// engine (its own system text included), then points a node straight at the engine for the timed
// runs and replays those bodies as the direct requests, so both sides ask the engine to tokenize
// the very same text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sivo::bench {

class LaneRecorder {
 public:
  using Clock = std::chrono::steady_clock;
  // One POST request as it passed the relay, and when the engine's reply to it first carried text.
  struct Exchange {
    std::string path;
    std::string body;
    Clock::time_point arrived;              // the request's last byte reached the relay
    std::optional<Clock::time_point> text;  // the first reply bytes with a non-empty "content"
  };

  // Listens on `port` (loopback) and relays each connection to `engine_port`.
  LaneRecorder(uint16_t port, uint16_t engine_port) : port_(port), engine_port_(engine_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = loopback(port);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LaneRecorder() { stop(); }
  LaneRecorder(const LaneRecorder&) = delete;
  LaneRecorder& operator=(const LaneRecorder&) = delete;

  bool listening() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }

  void stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    for (std::thread& t : pumps_) t.join();
    pumps_.clear();
  }

  // The JSON bodies of the POST requests to `path` seen so far, in the order their last bytes
  // reached the relay (across connections, so a kept-alive connection's later request is not
  // listed before requests that came in between on other connections).
  std::vector<nlohmann::json> bodies(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const Exchange& e : exchanges()) {
      if (e.path != path) continue;
      auto parsed = nlohmann::json::parse(e.body, nullptr, false);
      if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
    return out;
  }

  // Every POST request seen so far, in the same order.
  std::vector<Exchange> exchanges() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  static std::string lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int engine = ::socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in addr = loopback(engine_port_);
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(engine, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(engine, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(engine);
        continue;
      }
      size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        index = streams_.size();
        streams_.emplace_back();
        parsed_to_.push_back(0);
        latest_.push_back(kNone);
        reply_tail_.emplace_back();
      }
      pumps_.emplace_back([this, client, engine, index] { pump(client, engine, index); });
    }
  }

  // Moves the connection's complete POST requests (head and Content-Length body) past its parse
  // mark into the arrival-ordered list. Called with the mutex held.
  void take_whole_requests(size_t index) {
    const std::string& stream = streams_[index];
    size_t& at = parsed_to_[index];
    for (;;) {
      const size_t head_end = stream.find("\r\n\r\n", at);
      if (head_end == std::string::npos) return;
      const std::string head = lower(stream.substr(at, head_end - at));
      const size_t cl = head.find("content-length:");
      const size_t length = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      if (stream.size() < head_end + 4 + length) return;
      if (head.starts_with("post ")) {
        const size_t path_end = head.find(' ', 5);
        requests_.push_back({stream.substr(at + 5, path_end == std::string::npos ? 0 : path_end - 5),
                             stream.substr(head_end + 4, length), Clock::now(), std::nullopt});
        latest_[index] = requests_.size() - 1;
        reply_tail_[index].clear();
      }
      at = head_end + 4 + length;
    }
  }

  // Notes when the reply to the connection's latest request first carries text: a "content" string
  // that does not end at once (the role's opening delta has none). Called with the mutex held.
  void watch_reply(size_t index, const char* data, size_t n) {
    if (latest_[index] == kNone || requests_[latest_[index]].text) return;
    std::string& tail = reply_tail_[index];
    tail.append(data, n);
    static const std::string kText = "\"content\":\"";
    for (size_t at = tail.find(kText); at != std::string::npos; at = tail.find(kText, at + 1)) {
      if (at + kText.size() < tail.size() && tail[at + kText.size()] != '"') {
        requests_[latest_[index]].text = Clock::now();
        break;
      }
    }
    if (tail.size() > kText.size()) tail.erase(0, tail.size() - kText.size());
  }

  // Moves bytes both ways until either side closes (or the relay stops), keeping what the
  // client sent.
  void pump(int client, int engine, size_t index) {
    char buf[65536];
    for (bool open = true; open && !stopping_;) {
      pollfd p[2] = {{client, POLLIN, 0}, {engine, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int side = 0; side < 2 && open; ++side) {
        if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = side == 0 ? client : engine;
        const int to = side == 0 ? engine : client;
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        {
          std::lock_guard lock(mutex_);
          if (side == 0) {
            streams_[index].append(buf, static_cast<size_t>(n));
            take_whole_requests(index);
          } else {
            watch_reply(index, buf, static_cast<size_t>(n));
          }
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            break;
          }
          sent += w;
        }
      }
    }
    ::close(client);
    ::close(engine);
  }

  uint16_t port_;
  uint16_t engine_port_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor only, joined after it
  mutable std::mutex mutex_;
  std::vector<std::string> streams_;  // what each connection's client sent
  std::vector<size_t> parsed_to_;     // how much of each stream is in requests_
  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<Exchange> requests_;       // by arrival
  std::vector<size_t> latest_;           // each connection's latest request in requests_
  std::vector<std::string> reply_tail_;  // the last bytes of each connection's reply, for watch_reply
};

}  // namespace sivo::bench
