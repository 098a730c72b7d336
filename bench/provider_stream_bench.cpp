// Streamed-reply cost of the provider client: a loopback stand-in streams 100,000 small
// OpenAI-style deltas; the figures compare reading them through our client (curl multi loop,
// SSE decoding and delta extraction per event, through the providers' own delta reader) with the
// curl command-line tool reading the same bytes. Prints one JSON line with medians over several
// runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "providers/streamed_call.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDeltas = 100000;
constexpr int kRuns = 7;

std::string delta_event(int i) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"t" + std::to_string(i % 10) + "\"}}]}\n\n";
}

// Serves the same stream to every connection until stopped.
class StreamServer {
 public:
  StreamServer() {
    for (int i = 1; i < kDeltas; ++i) rest_ += delta_event(i);
    rest_ += "data: [DONE]\n\n";
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StreamServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }

 private:
  static void send_all(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      auto n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void run() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
                      delta_event(0));
      // A pause after the first token, as a model has between tokens: the first-token figure then
      // measures the first event alone, not a first read that already holds the whole stream.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      send_all(c, rest_);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }
  int fd_;
  uint16_t port_ = 0;
  std::string rest_;
  std::thread thread_;
};

struct Figures {
  double first_ms = 0, total_ms = 0;
};

// Bytes only: the client's own cost without decoding.
Figures run_ours_raw(sivo::HttpClient& client, const std::string& url) {
  const auto t0 = Clock::now();
  auto stream = client.open({.method = "POST", .url = url, .body = "{}"});
  Figures f;
  for (bool done = false; !done;) {
    auto ev = stream->next();
    if (std::holds_alternative<sivo::HttpStream::Chunk>(ev)) {
      if (f.first_ms == 0) f.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    } else {
      done = true;
    }
  }
  f.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return f;
}

Figures run_ours(sivo::HttpClient& client, const std::string& url) {
  const auto t0 = Clock::now();
  sivo::providers::ProviderResponse response;
  response.status = 200;
  response.body = client.open({.method = "POST", .url = url, .body = "{}"});
  Figures f;
  int deltas = 0;
  auto status = sivo::providers::read_stream_deltas(response, "openai-compat", [&](std::string_view) {
    if (deltas++ == 0) f.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  });
  f.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!status) std::fprintf(stderr, "stream failed: %s\n", status.error().message.c_str());
  if (deltas != kDeltas) std::fprintf(stderr, "expected %d deltas, got %d\n", kDeltas, deltas);
  return f;
}

Figures run_curl(const std::string& url) {
  std::string cmd =
      "curl -s -N -o /dev/null -X POST -d '{}' -w '%{time_starttransfer} %{time_total}' '" + url + "'";
  Figures f;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    double first = 0, total = 0;
    if (std::fscanf(p, "%lf %lf", &first, &total) == 2) f = {first * 1000, total * 1000};
    ::pclose(p);
  }
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  StreamServer server;
  sivo::HttpClient client;
  std::vector<double> our_first, our_total, curl_first, curl_total, raw_first, raw_total;
  run_ours(client, server.url());  // warm-up
  run_curl(server.url());
  for (int i = 0; i < kRuns; ++i) {
    auto o = run_ours(client, server.url());
    auto c = run_curl(server.url());
    auto r = run_ours_raw(client, server.url());
    raw_first.push_back(r.first_ms);
    raw_total.push_back(r.total_ms);
    our_first.push_back(o.first_ms);
    our_total.push_back(o.total_ms);
    curl_first.push_back(c.first_ms);
    curl_total.push_back(c.total_ms);
  }
  const double of = median(our_first), ot = median(our_total), cf = median(curl_first),
               ct = median(curl_total);
  const double rf = median(raw_first), rt = median(raw_total);
  std::printf(
      "{\"deltas\":%d,\"runs\":%d,\"curl_first_byte_ms\":%.3f,\"curl_total_ms\":%.1f,"
      "\"raw_first_byte_ms\":%.3f,\"raw_total_ms\":%.1f,\"raw_added_first_ms\":%.3f,\"raw_added_total_pct\":%"
      ".1f,"
      "\"decoded_first_token_ms\":%.3f,\"decoded_total_ms\":%.1f,\"decoded_added_first_ms\":%.3f,"
      "\"decoded_added_total_pct\":%.1f,\"decoded_added_ns_per_delta\":%.0f}\n",
      kDeltas, kRuns, cf, ct, rf, rt, rf - cf, (rt - ct) / ct * 100.0, of, ot, of - cf,
      (ot - ct) / ct * 100.0, (ot - ct) * 1e6 / kDeltas);
  return 0;
}
