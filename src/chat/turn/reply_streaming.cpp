#include "chat/turn/reply_streaming.h"

#include <algorithm>

namespace sivo::chat {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

size_t marker_boundary(std::string_view reply, std::span<const std::string_view> markers) {
  size_t earliest = std::string_view::npos;
  for (std::string_view marker : markers) earliest = std::min(earliest, reply.find(marker));
  if (earliest != std::string_view::npos) return earliest;
  const size_t last_open = reply.rfind('<');
  if (last_open == std::string_view::npos) return reply.size();
  const std::string_view tail = reply.substr(last_open);
  for (std::string_view marker : markers)
    if (marker.starts_with(tail)) return last_open;
  return reply.size();
}

size_t tool_marker_boundary(std::string_view reply) { return marker_boundary(reply, kToolCallMarkers); }

std::optional<std::string> stream_reply_up_to_markers(std::string_view reply, size_t& sent, bool held) {
  if (held) return std::nullopt;
  const size_t boundary = tool_marker_boundary(reply);
  if (sent >= boundary) return std::nullopt;
  // Both ends must sit on character boundaries; a cut inside a character waits for more text.
  if (sent < reply.size() && is_continuation_byte(reply[sent])) return std::nullopt;
  if (boundary < reply.size() && is_continuation_byte(reply[boundary])) return std::nullopt;
  std::string piece(reply.substr(sent, boundary - sent));
  sent = boundary;
  return piece;
}

}  // namespace sivo::chat
