#include "server/auth/sliding_window.h"

#include <algorithm>

namespace sivo::server::auth {
namespace {

int64_t age(int64_t now, int64_t then) { return std::max<int64_t>(0, now - then); }

}  // namespace

bool SlidingWindow::admit(int64_t now_ms, size_t limit, int64_t window_ms) {
  while (!stamps_.empty() && age(now_ms, stamps_.front()) >= window_ms) stamps_.pop_front();
  if (stamps_.size() >= limit) return false;
  stamps_.push_back(now_ms);
  return true;
}

bool SlidingWindow::idle(int64_t now_ms, int64_t window_ms) const {
  return stamps_.empty() || age(now_ms, stamps_.back()) >= window_ms;
}

}  // namespace sivo::server::auth
