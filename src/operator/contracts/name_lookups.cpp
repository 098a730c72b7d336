#include "operator/contracts/name_lookups.h"

#include <fmt/format.h>

#include "core/code_literal.h"
#include "core/text.h"
#include "operator/contracts/quoting.h"

namespace sivo::operator_::contracts {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view skip_blanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when the line, after its indentation, reads one of the keywords, the name and then one of
// `after` (blanks allowed after the keyword, around the name).
bool line_declares(std::string_view line, std::initializer_list<std::string_view> keywords, std::string_view name,
                   std::string_view after) {
  const std::string_view rest = skip_blanks(line);
  for (std::string_view keyword : keywords) {
    if (!rest.starts_with(keyword)) continue;
    std::string_view tail = skip_blanks(rest.substr(keyword.size()));
    if (!tail.starts_with(name)) continue;
    tail = skip_blanks(tail.substr(name.size()));
    if (!tail.empty() && after.find(tail.front()) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> first_file_declaring(const std::vector<SourceFile>& files,
                                                std::initializer_list<std::string_view> keywords,
                                                std::string_view name, std::string_view after) {
  if (name.empty()) return std::nullopt;
  for (const SourceFile& file : files) {
    std::string_view text = file.text;
    while (!text.empty()) {
      const size_t end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      if (line_declares(line, keywords, name, after)) return file.path;
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> identifier_run_at(std::string_view text, size_t from) {
  size_t end = from;
  while (end < text.size() && is_identifier_char(text[end])) ++end;
  const std::string_view run = text.substr(from, end - from);
  if (identifier_start_kind(run) != IdentifierStart::letter_or_underscore) return std::nullopt;
  return std::string(run);
}

}  // namespace

bool is_identifier_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

IdentifierStart identifier_start_kind(std::string_view s) {
  if (s.empty()) return IdentifierStart::none;
  return is_ascii_letter(s.front()) || s.front() == '_' ? IdentifierStart::letter_or_underscore
                                                          : IdentifierStart::other;
}

bool all_identifier_chars(std::string_view s) {
  for (char c : s)
    if (!is_identifier_char(c)) return false;
  return true;
}

bool is_identifier(std::string_view s) {
  return identifier_start_kind(s) == IdentifierStart::letter_or_underscore && all_identifier_chars(s);
}

std::optional<std::string> find_file_defining_class(const std::vector<SourceFile>& files, std::string_view name) {
  return first_file_declaring(files, {"class "}, name, "(:");
}

std::optional<std::string> find_file_defining_function(const std::vector<SourceFile>& files,
                                                       std::string_view name) {
  return first_file_declaring(files, {"def ", "async def "}, name, "(");
}

std::optional<std::string> identifier_after_phrase(std::string_view text, std::string_view phrase) {
  if (phrase.empty()) return std::nullopt;
  const size_t at = text::ascii_lower(text).find(text::ascii_lower(phrase));
  if (at == std::string::npos) return std::nullopt;
  size_t from = at + phrase.size();
  while (from < text.size() && is_blank(text[from])) ++from;
  return identifier_run_at(text, from);
}

std::string python_double_quoted(std::string_view s) { return text::code_string_literal(s); }

std::vector<std::string> names_with_flag(const std::vector<std::pair<std::string, bool>>& names, bool flag) {
  std::vector<std::string> out;
  for (const auto& [name, on] : names)
    if (on == flag) out.push_back(python_single_quoted(name));
  return out;
}

}  // namespace sivo::operator_::contracts
