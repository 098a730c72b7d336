// The clipping rules that the handoff, the compaction record and the ledger previews share:
// trimmed heads with "...", white space collapsed, and the middle cut of an oversized text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sivo::context {

// Trimmed; its first n characters, with "..." appended when it had more.
std::string clip_text(std::string_view text, size_t n);
// Words joined with single spaces; its first n characters, with "..." appended when it had more.
std::string clip_text_collapsed(std::string_view text, size_t n);
// Unchanged up to `max` characters; otherwise the head (62% of the room), a marker naming the
// original and kept sizes, and the tail.
std::string clip_middle(std::string_view text, size_t max);

}  // namespace sivo::context
