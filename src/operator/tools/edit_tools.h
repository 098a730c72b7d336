// The operator's edit tools: edit_file (and its second name str_replace), multi_edit, apply_patch
// and the line tools replace_lines, insert_after_line and delete_lines. Each reads the whole file,
// builds the new text in memory, passes the shrink and syntax guards and writes the file once,
// atomically; every refusal is a text and leaves the file as it was. None creates a file.
#pragma once

#include <string>
#include <string_view>

#include "operator/tools/file_tools.h"

namespace sivo::operator_ {

std::string run_edit_file(const FileToolCall& call);
std::string run_multi_edit(const FileToolCall& call);
std::string run_apply_patch(const FileToolCall& call);
std::string run_replace_lines(const FileToolCall& call);
std::string run_insert_after_line(const FileToolCall& call);
std::string run_delete_lines(const FileToolCall& call);

// The string match of edit_file and multi_edit: one exact occurrence; else one occurrence of the
// trimmed old text (replaced by the trimmed new text); else one occurrence after typographic
// quotes and dashes are made plain, where only the matched span of the original text is replaced.
struct StringEditMatch {
  enum class Kind { exact, whitespace_fuzzy, quote_normalized, ambiguous, not_found } kind = Kind::not_found;
  size_t count = 0;  // the exact occurrences when ambiguous
  std::string text;  // the new file text on a match
};
StringEditMatch match_string_edit(std::string_view file_text, std::string_view old_string,
                                  std::string_view new_string);

}  // namespace sivo::operator_
