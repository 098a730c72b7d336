// The blocking loopback TCP socket under every lane probe: connect to 127.0.0.1 with a time-out,
// per-operation read and write time-outs, write one request whole, bounded reads. Closed when it
// goes out of scope.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::lanes {

class LoopbackSocket {
 public:
  // Nothing when the connection cannot be made within `connect_timeout`.
  static std::optional<LoopbackSocket> connect(uint16_t port, std::chrono::milliseconds connect_timeout);

  LoopbackSocket(LoopbackSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LoopbackSocket& operator=(LoopbackSocket&&) = delete;
  LoopbackSocket(const LoopbackSocket&) = delete;
  ~LoopbackSocket();

  // Zero means no time-out. Errors of setting them are ignored, as a probe does not care.
  void set_read_timeout(std::chrono::milliseconds t);
  void set_write_timeout(std::chrono::milliseconds t);
  bool write_all(std::string_view bytes);
  // One read of up to `max` bytes: nothing on error or time-out, an empty text at end of stream.
  std::optional<std::string> read_some(size_t max);

 private:
  explicit LoopbackSocket(int fd) : fd_(fd) {}
  int fd_;
};

// The request head our probes write: the request line, Host, an optional bearer key (our lanes
// demand their per-launch key), extra header lines, and the blank line.
std::string probe_request(std::string_view method, std::string_view target, std::string_view version,
                          uint16_t port, std::string_view api_key, std::string_view extra_headers = {});

}  // namespace sivo::lanes
