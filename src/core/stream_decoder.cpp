// Line, server-sent-event, NDJSON and UTF-8 stream decoders.
#include "core/stream_decoder.h"

#include "core/text.h"

namespace sivo {

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  feed_each(bytes, [&](std::string_view line) { lines.emplace_back(line); });
}

std::optional<std::string> LineSplitter::finish() {
  if (buffer_.empty()) return std::nullopt;
  auto line = text::lossy_utf8(buffer_);
  buffer_.clear();
  scanned_ = 0;
  return line;
}

std::optional<SseEvent> SseFraming::feed_line(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    if (!has_event_ && !has_data_) return std::nullopt;
    SseEvent ev;
    ev.event = has_event_ ? std::move(event_) : std::string("message");
    ev.data = std::move(data_);  // one buffer per event: a token stream sends thousands
    event_.clear();
    data_.clear();
    has_event_ = false;
    has_data_ = false;
    return ev;
  }
  if (line.front() == ':') return std::nullopt;
  if (line.starts_with("event:")) {
    event_ = std::string(text::trim(line.substr(6)));
    has_event_ = true;
  } else if (line.starts_with("data:")) {
    auto rest = line.substr(5);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (has_data_) data_ += '\n';
    data_.append(rest);
    has_data_ = true;
  }
  return std::nullopt;
}

std::optional<SseEvent> SseFraming::finish() { return feed_line(""); }

void SseDecoder::feed(std::string_view bytes, std::vector<SseEvent>& events) {
  lines_.feed_each(bytes, [&](std::string_view line) {
    if (auto ev = framing_.feed_line(line)) events.push_back(std::move(*ev));
  });
}

void SseDecoder::finish(std::vector<SseEvent>& events) {
  if (auto last = lines_.finish()) {
    if (auto ev = framing_.feed_line(*last)) events.push_back(std::move(*ev));
  }
  if (auto ev = framing_.finish()) events.push_back(std::move(*ev));
}

void NdjsonDecoder::feed(std::string_view bytes, std::vector<std::string>& records) {
  scratch_.clear();
  lines_.feed(bytes, scratch_);
  for (auto& line : scratch_) {
    if (!text::trim(line).empty()) records.push_back(std::move(line));
  }
}

void NdjsonDecoder::finish(std::vector<std::string>& records) {
  if (auto last = lines_.finish(); last && !text::trim(*last).empty()) records.push_back(std::move(*last));
}

namespace {

// Length of an incomplete but so far valid UTF-8 sequence at the end of `s` (0 when none).
size_t incomplete_tail(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  size_t keep = incomplete_tail(pending_);
  auto out = text::lossy_utf8(std::string_view(pending_).substr(0, pending_.size() - keep));
  pending_.erase(0, pending_.size() - keep);
  return out;
}

std::string Utf8StreamDecoder::finish() {
  auto out = text::lossy_utf8(pending_);
  pending_.clear();
  return out;
}

}  // namespace sivo
