#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace sivo::log {
namespace {
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
Capture* g_capture = nullptr;  // guarded by log_mutex()
}  // namespace

void line(Stream stream, std::string_view text) {
  std::lock_guard lock(log_mutex());
  bool write = true;
  if (g_capture) {
    g_capture->lines_.push_back({stream, std::string(text)});
    write = !g_capture->quiet_;
  }
  if (!write) return;
  FILE* f = stream == Stream::out ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

Capture::Capture(bool quiet) : quiet_(quiet) {
  std::lock_guard lock(log_mutex());
  previous_ = g_capture;
  g_capture = this;
}

Capture::~Capture() {
  std::lock_guard lock(log_mutex());
  g_capture = previous_;
}

std::vector<CapturedLine> Capture::lines() const {
  std::lock_guard lock(log_mutex());
  return lines_;
}

bool Capture::contains(std::string_view needle) const {
  return contains(Stream::out, needle) || contains(Stream::err, needle);
}

bool Capture::contains(Stream stream, std::string_view needle) const {
  std::lock_guard lock(log_mutex());
  for (const auto& l : lines_)
    if (l.stream == stream && l.text.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace sivo::log
