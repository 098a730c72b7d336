#include "files/text/hashline.h"

namespace sivo::files {

namespace {

constexpr std::string_view kAlphabet = "ZPMQVRWSNKTXJBYH";

// A line and the break after it ("", "\n" or "\r\n").
struct Line {
  std::string_view text;
  std::string_view ending;
};

std::vector<Line> split(std::string_view text) {
  std::vector<Line> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back({text.substr(start), ""});
      break;
    }
    const bool crlf = lf > start && text[lf - 1] == '\r';
    const size_t end = crlf ? lf - 1 : lf;
    out.push_back({text.substr(start, end - start), text.substr(end, lf + 1 - end)});
    start = lf + 1;
  }
  return out;
}

}  // namespace

std::string hashline_tag(std::string_view line) {
  uint32_t h = 5381;
  for (unsigned char b : line) h = h * 33 + b;
  return {kAlphabet[h & 15], kAlphabet[(h >> 4) & 15]};
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (const Line& l : split(text)) out.push_back(l.text);
  return out;
}

std::string hashline_text(std::string_view text) {
  std::string out;
  uint64_t n = 0;
  for (const Line& l : split(text)) {
    if (n > 0) out += '\n';
    out += std::to_string(++n) + "#" + hashline_tag(l.text) + " ";
    out += l.text;
  }
  return out;
}

Result<std::string> hashline_replace(std::string_view text, uint64_t line, std::string_view tag,
                                     std::string_view replacement) {
  const std::vector<Line> lines = split(text);
  const uint64_t index = line == 0 ? 0 : line - 1;
  if (index >= lines.size())
    return fail("Line " + std::to_string(line) + " does not exist (file has " + std::to_string(lines.size()) +
                " lines)");
  const std::string current = hashline_tag(lines[index].text);
  if (current != tag)
    return fail("Hash mismatch at line " + std::to_string(line) + ": expected " + std::string(tag) +
                ", got " + current + ". File was modified.");
  // Inner breaks of the replacement follow the replaced line's style ("\r\n" when it had one).
  const std::string_view style = lines[index].ending.empty() ? "\n" : lines[index].ending;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != index) {
      out += lines[i].text;
    } else {
      for (const Line& piece : split(replacement)) {
        out += piece.text;
        if (!piece.ending.empty()) out += style;
      }
    }
    out += lines[i].ending;
  }
  return out;
}

}  // namespace sivo::files
