// The literal text a request demands a file to hold ("create notes.txt with exactly this content:
// hello"), and for a request that writes several files, which text belongs to which path. No model
// is asked: fixed phrase tables over the request text. Every slice returned is taken from the input
// text and keeps its case; the tables are matched against an ASCII-lower-cased copy, so offsets
// agree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// One step of a request that writes several files: the first path of its segment as written (not
// home-expanded), and the exact content demanded in the same segment, when it demands one.
struct ExactContentStep {
  std::string path;
  std::optional<std::string> content;
};

// The literal content the request or segment demands, after its introducer phrase ("with exactly
// this content:", "containing the exact text ", ...; the phrase table's order decides): the
// quoted text when a quote opens it, else the text up to a following reply instruction, quotes
// trimmed and a format note in brackets ("(no trailing newline)") cut. None when no phrase is
// followed by any text.
std::optional<std::string> extract_exact_content(std::string_view text);

// The content without a following instruction (". Then reply ...", "! Verify ...") and without
// one closing ".", "!" or "?"; quotes and white space trimmed. None when nothing is left.
std::optional<std::string> trim_trailing_instructions(std::string_view content);

// The words a page is expected to show for a content given as "the visible text 'Hello'." or "a
// <main> element containing exactly Hi": the lead phrase, quotes and end punctuation removed.
std::string expected_visible_text(std::string_view content);

// The per-path steps of the request, in request order: the request cut at its step words (",
// then ", ". also create ", " and write ", ...), one step for each segment that names a path.
std::vector<ExactContentStep> split_request_steps(std::string_view request);

}  // namespace sivo::operator_
