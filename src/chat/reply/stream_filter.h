// The clean-up of a streamed reply, chunk by chunk: think blocks, tool-call blocks and
// end-of-turn markers never reach the client, and leading white space is not shown before the
// first visible text. A marker or a UTF-8 sequence that a chunk boundary splits is held back
// until the next chunk completes or refutes it, so neither is ever shown half.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::chat {

// Kept for one streamed reply and passed to every chunk of it.
struct StreamFilterState {
  bool in_think = false;
  bool in_tool_call = false;
  // Text other than white space has been shown.
  bool visible = false;
  // The tail of the previous chunk that could still be the start of a marker or the first bytes
  // of a character; it is read again in front of the next chunk.
  std::string held;
};

// The part of `chunk` to show, or nothing.
std::optional<std::string> filter_stream_chunk(StreamFilterState& state, std::string_view chunk);
// At the end of the stream: the held tail, when it is text to show (a marker that never
// completed is ordinary text; inside a think or tool-call block it is dropped).
std::optional<std::string> flush_stream_filter(StreamFilterState& state);

}  // namespace sivo::chat
