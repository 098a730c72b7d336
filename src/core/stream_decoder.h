// Decoders for streamed model replies: lines, server-sent events and newline-delimited JSON.
// Network chunks end anywhere, also inside a UTF-8 sequence or a line; these decoders keep the
// unfinished tail as bytes and decode only whole lines, so a character or an event split across
// chunks comes out whole. Decoding each chunk on its own would turn a split character into two
// replacement characters.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace sivo {

// Splits a byte stream into lines at "\n". Lines come out without the "\n" (a "\r" before it
// stays) and decoded as UTF-8 with invalid sequences replaced.
class LineSplitter {
 public:
  // Appends bytes; every line completed by them is added to `lines`.
  void feed(std::string_view bytes, std::vector<std::string>& lines);
  // Calls `on_line(std::string_view)` for every line completed by the bytes, decoded as feed()
  // decodes them; the view is valid during the call only. Valid text is passed without a copy,
  // which matters for token streams with thousands of short lines.
  template <class OnLine>
  void feed_each(std::string_view bytes, OnLine&& on_line);
  // The unfinished last line, decoded, when any bytes are left; the buffer is emptied.
  std::optional<std::string> finish();
  size_t buffered_bytes() const { return buffer_.size(); }

 private:
  std::string buffer_;
  size_t scanned_ = 0;    // bytes of buffer_ already known to hold no "\n"
  std::string repaired_;  // the last line that needed replacement characters
};

template <class OnLine>
void LineSplitter::feed_each(std::string_view bytes, OnLine&& on_line) {
  buffer_.append(bytes);
  size_t start = 0;
  for (;;) {
    const auto nl = buffer_.find('\n', std::max(start, scanned_));
    if (nl == std::string::npos) break;
    const std::string_view line = std::string_view(buffer_).substr(start, nl - start);
    if (text::is_valid_utf8(line)) {
      on_line(line);
    } else {
      repaired_ = text::lossy_utf8(line);
      on_line(std::string_view(repaired_));
    }
    start = nl + 1;
  }
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
}

struct SseEvent {
  std::string event;  // "message" when the stream named none
  std::string data;   // data lines joined with "\n"
};

// Server-sent events framing, one line at a time: every trailing "\r" is stripped; ":" starts a
// comment; "event:" sets the name (trimmed); "data:" adds a piece (leading white space removed);
// other lines are ignored; an empty line completes the event when a name or data is present.
class SseFraming {
 public:
  std::optional<SseEvent> feed_line(std::string_view line);
  // The pending event at the end of the stream (a last event not followed by an empty line).
  std::optional<SseEvent> finish();

 private:
  std::string event_;
  std::string data_;  // the data lines so far, joined with "\n"
  bool has_data_ = false;
  bool has_event_ = false;
};

// Bytes in, events out.
class SseDecoder {
 public:
  void feed(std::string_view bytes, std::vector<SseEvent>& events);
  // Applies the unfinished last line and dispatches a pending event.
  void finish(std::vector<SseEvent>& events);

 private:
  LineSplitter lines_;
  SseFraming framing_;
};

// Newline-delimited JSON: bytes in, non-blank lines out (the caller parses them; a line that is
// not JSON is the caller's to skip).
class NdjsonDecoder {
 public:
  void feed(std::string_view bytes, std::vector<std::string>& records);
  void finish(std::vector<std::string>& records);

 private:
  LineSplitter lines_;
  std::vector<std::string> scratch_;
};

// For raw text streams: returns the longest decodable prefix of what was fed so far and keeps an
// incomplete UTF-8 sequence at the end for the next chunk.
class Utf8StreamDecoder {
 public:
  std::string feed(std::string_view bytes);
  // What is left (an incomplete sequence becomes U+FFFD).
  std::string finish();

 private:
  std::string pending_;
};

}  // namespace sivo
