#include "lanes/lane_api_keys.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <map>
#include <mutex>
#include <stdexcept>

namespace sivo::lanes {
namespace {

std::mutex g_mutex;
std::map<uint16_t, std::string>& keys() {
  static std::map<uint16_t, std::string> m;
  return m;
}

}  // namespace

std::string new_lane_api_key() {
  std::array<unsigned char, 32> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) throw std::runtime_error("getrandom failed");
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void set_lane_api_key(uint16_t port, std::string key) {
  std::lock_guard lock(g_mutex);
  keys()[port] = std::move(key);
}

std::string lane_api_key(uint16_t port) {
  std::lock_guard lock(g_mutex);
  auto it = keys().find(port);
  return it == keys().end() ? std::string{} : it->second;
}

void reset_lane_api_keys_for_tests() {
  std::lock_guard lock(g_mutex);
  keys().clear();
}

}  // namespace sivo::lanes
