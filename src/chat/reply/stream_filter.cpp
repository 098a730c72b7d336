// Chunk-by-chunk clean-up of a streamed reply.
#include "chat/reply/stream_filter.h"

#include <array>

#include "core/text_scan.h"

namespace sivo::chat {
namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kToolCallStart = "<|tool_call_start|>";
constexpr std::string_view kToolCallEnd = "<|tool_call_end|>";
constexpr std::array<std::string_view, 3> kEndOfTurn = {"<|im_end|>", "<|endoftext|>", "<|eot_id|>"};
constexpr std::array<std::string_view, 7> kAllMarkers = {
    kThinkOpen, kThinkClose, kToolCallStart, kToolCallEnd, kEndOfTurn[0], kEndOfTurn[1], kEndOfTurn[2]};

// Length of the longest tail of `text` that is the start of a marker but not a whole one.
size_t marker_prefix_tail(std::string_view text) {
  size_t longest = 0;
  for (std::string_view marker : kAllMarkers) {
    const size_t max_len = std::min(marker.size() - 1, text.size());
    for (size_t len = max_len; len > longest; --len) {
      if (text.substr(text.size() - len) == marker.substr(0, len)) {
        longest = len;
        break;
      }
    }
  }
  return longest;
}

bool has_visible_char(std::string_view text) {
  for (const text::TextChar& c : text::decode_chars(text)) {
    if (!text::is_unicode_space(c.cp)) return true;
  }
  return false;
}

std::optional<std::string> finish(StreamFilterState& state, std::string out) {
  if (out.empty()) return std::nullopt;
  const bool visible = has_visible_char(out);
  if (!visible && !state.visible) return std::nullopt;
  if (visible) state.visible = true;
  return out;
}

// The first marker that the text outside any block holds, by position. Taking the earliest one
// (rather than preferring one kind wherever it stands) keeps a think block that opens before a
// tool call in the same chunk from being shown.
struct FoundMarker {
  size_t at = std::string_view::npos;
  std::string_view marker;
};

FoundMarker earliest_marker(std::string_view rest) {
  FoundMarker best;
  for (std::string_view marker :
       {kToolCallStart, kEndOfTurn[0], kEndOfTurn[1], kEndOfTurn[2], kThinkOpen, kThinkClose}) {
    const size_t at = rest.find(marker);
    if (at < best.at) best = {at, marker};
  }
  return best;
}

std::string filter_body(StreamFilterState& state, std::string_view rest) {
  std::string out;
  while (!rest.empty()) {
    if (state.in_think || state.in_tool_call) {
      const std::string_view close = state.in_think ? kThinkClose : kToolCallEnd;
      const size_t at = rest.find(close);
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + close.size());
      state.in_think = state.in_tool_call = false;
      continue;
    }
    const FoundMarker found = earliest_marker(rest);
    if (found.at == std::string_view::npos) {
      out.append(rest);
      break;
    }
    if (found.marker == kThinkClose) {
      // A think block that opened in an earlier chunk, or never opened: what came before it in
      // this chunk was reasoning too.
      out.clear();
      state.visible = false;
    } else {
      out.append(rest.substr(0, found.at));
      state.in_think = found.marker == kThinkOpen;
      state.in_tool_call = found.marker == kToolCallStart;
    }
    rest.remove_prefix(found.at + found.marker.size());
  }
  return out;
}

}  // namespace

std::optional<std::string> filter_stream_chunk(StreamFilterState& state, std::string_view chunk) {
  std::string text = std::move(state.held);
  state.held.clear();
  text.append(chunk);
  size_t body_end = text.size() - marker_prefix_tail(text);
  body_end -= text::incomplete_utf8_tail(std::string_view(text).substr(0, body_end));
  state.held = text.substr(body_end);
  return finish(state, filter_body(state, std::string_view(text).substr(0, body_end)));
}

std::optional<std::string> flush_stream_filter(StreamFilterState& state) {
  std::string held = std::move(state.held);
  state.held.clear();
  if (state.in_think || state.in_tool_call) return std::nullopt;
  return finish(state, std::move(held));
}

}  // namespace sivo::chat
