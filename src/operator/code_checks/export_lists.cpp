#include "operator/code_checks/export_lists.h"

#include <algorithm>

#include "core/text.h"
#include "core/text_scan.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::code_checks {

namespace {

// The lines split on "\n" (a final line break leaves an empty last piece, so joining restores it).
std::vector<std::string> split_keep(std::string_view text_in) {
  const auto pieces = text::split_at_newlines(text_in);
  return {pieces.begin(), pieces.end()};
}

long count_of(std::string_view s, char c) { return static_cast<long>(std::count(s.begin(), s.end(), c)); }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string leading_space(std::string_view s) {
  return std::string(s.substr(0, s.size() - trim_start(s).size()));
}

struct Span {
  size_t first, last;  // line indexes, inclusive
};

std::optional<Span> all_list(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto t = text::trim(lines[i]);
    if (!t.starts_with("__all__") || t.find('[') == std::string_view::npos) continue;
    long total = 0;
    for (size_t j = i; j < lines.size(); ++j) {
      total += count_of(lines[j], '[') - count_of(lines[j], ']');
      if (total <= 0 && lines[j].find(']') != std::string::npos) return Span{i, j};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool rstrip_ends_with(std::string_view s, char c) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return !s.empty() && s.back() == c;
}

std::string rstrip(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool is_in_all_list(std::string_view text_in, std::string_view name) {
  const auto lines = split_keep(text_in);
  const auto span = all_list(lines);
  if (!span) return false;
  std::string joined;
  for (size_t i = span->first; i <= span->last; ++i) joined += lines[i] + "\n";
  const std::string n(name);
  return joined.find("\"" + n + "\"") != std::string::npos || joined.find("'" + n + "'") != std::string::npos;
}

std::optional<std::string> add_to_all_list(std::string_view text_in, std::string_view name) {
  if (is_in_all_list(text_in, name)) return std::nullopt;
  auto lines = split_keep(text_in);
  const auto span = all_list(lines);
  if (!span) return std::nullopt;
  const std::string n(name);
  if (span->first == span->last) {
    std::string& line = lines[span->first];
    const size_t close = line.rfind(']');
    if (close == std::string::npos) return std::nullopt;
    std::string head = rstrip(std::string_view(line).substr(0, close));
    if (!head.ends_with('[')) head += ", ";
    const char quote = line.find('"') != std::string::npos ? '"' : '\'';
    line = head + quote + n + quote + line.substr(close);
    return join_texts(lines, "\n");
  }
  char quote = '"';
  for (size_t i = span->first; i <= span->last; ++i) {
    if (lines[i].find_first_of("\"'") != std::string::npos) {
      quote = lines[i].find('"') != std::string::npos ? '"' : '\'';
      break;
    }
  }
  const std::string entry = leading_space(lines[span->last]) + "    " + quote + n + quote + ",";
  lines.insert(lines.begin() + static_cast<long>(span->last), entry);
  return join_texts(lines, "\n");
}

bool is_in_module_exports(std::string_view text_in, std::string_view name) {
  const auto lines = split_keep(text_in);
  for (const auto& line : lines) {
    if (text::trim(line).starts_with("module.exports") && line.find(name) != std::string::npos) return true;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("module.exports") == std::string::npos || lines[i].find('{') == std::string::npos)
      continue;
    long total = 0;
    for (size_t j = i; j < lines.size(); ++j) {
      total += count_of(lines[j], '{') - count_of(lines[j], '}');
      const auto t = text::trim(lines[j]);
      if (t.starts_with(name)) {
        const auto after = t.substr(name.size());
        if (after.empty() || std::string_view("\t ,:}").find(after.front()) != std::string_view::npos)
          return true;
      }
      if (total < 1 && lines[j].find('}') != std::string::npos) break;
    }
  }
  return false;
}

std::optional<std::string> add_to_module_exports(std::string_view text_in, std::string_view name) {
  if (is_in_module_exports(text_in, name)) return std::nullopt;
  auto lines = split_keep(text_in);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("module.exports") == std::string::npos || lines[i].find('{') == std::string::npos)
      continue;
    long total = count_of(lines[i], '{') - count_of(lines[i], '}');
    if (total <= 0) {
      std::string& line = lines[i];
      const size_t close = line.rfind('}');
      std::string head = line.substr(0, close);
      const std::string insert = (rstrip_ends_with(head, '{') ? "" : ", ") + std::string(name);
      if (!rstrip_ends_with(head, '{')) head = rstrip(head);
      line = head + insert + " " + line.substr(close);
      return join_texts(lines, "\n");
    }
    for (size_t j = i + 1; j < lines.size(); ++j) {
      total += count_of(lines[j], '{') - count_of(lines[j], '}');
      if (total <= 0) {
        const std::string indent =
            i + 1 < lines.size() && !leading_space(lines[i + 1]).empty() ? leading_space(lines[i + 1]) : "  ";
        lines.insert(lines.begin() + static_cast<long>(j), indent + std::string(name) + ",");
        return join_texts(lines, "\n");
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> symbol_block(std::string_view text_in, SourceLanguage language,
                                        std::string_view name) {
  const auto line = symbol_line(text_in, language, name);
  if (!line) return std::nullopt;
  const auto lines = split_keep(text_in);
  const size_t from = *line - 1;
  if (from >= lines.size()) return std::nullopt;
  size_t to = lines.size();  // exclusive
  if (language == SourceLanguage::python) {
    for (size_t j = from + 1; j < lines.size(); ++j) {
      const auto& l = lines[j];
      if (!l.empty() && l[0] != ' ' && l[0] != '\t' &&
          (l.starts_with("def ") || l.starts_with("async def ") || l.starts_with("class "))) {
        to = j;
        break;
      }
    }
  } else {
    long total = 0;
    bool seen = false;
    std::optional<size_t> end;
    for (size_t j = from; j < lines.size(); ++j) {
      const bool opens = lines[j].find('{') != std::string::npos;
      total += count_of(lines[j], '{') - count_of(lines[j], '}');
      seen = seen || opens;
      if (seen && total < 1) {
        end = j;
        break;
      }
    }
    if (!end) return std::nullopt;
    to = *end + 1;
  }
  std::vector<std::string> block(lines.begin() + static_cast<long>(from),
                                 lines.begin() + static_cast<long>(to));
  std::string out = join_texts(block, "\n");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::optional<std::string> insert_block_before_line(std::string_view text_in, uint64_t line,
                                                    std::string_view block) {
  if (line == 0 || text::trim(block).empty()) return std::nullopt;
  const auto lines = split_keep(text_in);
  // A line past the end inserts after the last non-blank line.
  const size_t target = std::min<size_t>(line - 1, lines.size());
  size_t keep = target;
  while (keep > 0 && text::trim(lines[keep - 1]).empty()) --keep;
  std::string out;
  for (size_t i = 0; i < keep; ++i) out += lines[i] + "\n";
  if (keep > 0) out += "\n";
  std::string_view trimmed_block = block;
  while (!trimmed_block.empty() && (trimmed_block.back() == '\n' || trimmed_block.back() == '\r')) {
    trimmed_block.remove_suffix(1);
  }
  out += std::string(trimmed_block) + "\n\n";
  out += join_texts(std::vector<std::string>(lines.begin() + static_cast<long>(target), lines.end()), "\n");
  return out;
}

bool placed_in_legacy_section(std::string_view old_text, std::string_view new_text, SourceLanguage language,
                              uint64_t new_symbol_line) {
  const auto old_lines = split_keep(old_text);
  std::optional<uint64_t> legacy;
  for (size_t i = 0; i < old_lines.size(); ++i) {
    if (text::ascii_lower(old_lines[i]).find("legacy") != std::string::npos) {
      legacy = i + 1;
      break;
    }
  }
  if (!legacy || *legacy >= new_symbol_line) return false;
  const auto symbols = symbols_of(old_text, language);
  const auto above =
      std::count_if(symbols.begin(), symbols.end(), [&](const CodeSymbol& s) { return s.line < *legacy; });
  if (above < 2) return false;
  const auto new_lines = split_keep(new_text);
  for (size_t i = 0; i + 1 < new_symbol_line && i < new_lines.size(); ++i) {
    if (text::ascii_lower(new_lines[i]).find("legacy") != std::string::npos) return true;
  }
  return false;
}

std::vector<CodeSymbol> symbols_with_first_part(const std::vector<CodeSymbol>& symbols,
                                                std::string_view word) {
  std::vector<CodeSymbol> out;
  for (const auto& s : symbols) {
    const auto parts = identifier_parts(s.name);
    if (!parts.empty() && parts.front() == word) out.push_back(s);
  }
  return out;
}

std::vector<CodeSymbol> symbols_with_area_part(const std::vector<CodeSymbol>& symbols) {
  std::vector<CodeSymbol> out;
  for (const auto& s : symbols) {
    const auto parts = identifier_parts(s.name);
    if (std::find(parts.begin(), parts.end(), "area") != parts.end()) out.push_back(s);
  }
  return out;
}

std::vector<CodeSymbol> symbols_sharing_parts(const std::vector<CodeSymbol>& symbols,
                                              const std::vector<std::string>& words) {
  std::vector<CodeSymbol> out;
  for (const auto& s : symbols) {
    if (count_shared_parts(s.name, words) > 1) out.push_back(s);
  }
  return out;
}

}  // namespace sivo::operator_::code_checks
