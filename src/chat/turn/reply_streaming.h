// What of a local reply may be shown while it streams: never a tool-call marker or the node's note
// tag, and nothing at all while the reply is held for a countable limit. One token event per
// visible piece at most.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sivo::chat {

// The markers a streamed reply is held at: the two that open a tool call, and the tag of the
// node's private notes (a small model repeats them; the finished answer loses them before it is
// shown whole).
inline constexpr std::string_view kToolCallMarkers[] = {"<tool_call", "<function_call", "<system-reminder"};

// The tag of the node's private notes alone: what the socket turn holds its stream at.
inline constexpr std::string_view kNodeNoteMarkers[] = {"<system-reminder"};

// How far the reply may be shown: the earliest of `markers`; else the last "<" when the rest of
// the reply could still become one; else the end of the reply.
size_t marker_boundary(std::string_view reply, std::span<const std::string_view> markers);
// marker_boundary for kToolCallMarkers.
size_t tool_marker_boundary(std::string_view reply);

// The text of the one token event to send for the reply so far, moving `sent` (bytes of the
// reply already sent) to the boundary; none while held, when nothing new may be shown, or when
// the boundary falls inside a character.
std::optional<std::string> stream_reply_up_to_markers(std::string_view reply, size_t& sent, bool held);

}  // namespace sivo::chat
