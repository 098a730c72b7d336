#include "files/text/quick_lint.h"

#include "core/html_text.h"
#include "core/text.h"
#include "files/text/hashline.h"

namespace sivo::files {

std::vector<std::string> quick_lint(std::string_view text, std::string_view shown,
                                    std::string_view extension) {
  std::vector<std::string> issues;
  const bool script = extension == "js" || extension == "ts" || extension == "jsx" || extension == "tsx";
  uint64_t n = 0;
  for (std::string_view line : text_lines(text)) {
    const std::string at = std::string(shown) + ":" + std::to_string(++n);
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
      issues.push_back(at + ": trailing whitespace");
    if (line.size() > 200)
      issues.push_back(at + ": line too long (" + std::to_string(line.size()) + " chars)");
    std::string upper(line);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const char* marker : {"TODO", "FIXME", "HACK"})
      if (upper.find(marker) != std::string::npos) {
        issues.push_back(at + ": contains " + marker);
        break;
      }
    if (script && line.find("console.log") != std::string_view::npos)
      issues.push_back(at + ": console.log (remove for production)");
    if (extension == "py" && text::trim(line).starts_with("print("))
      issues.push_back(at + ": print() (use logging instead)");
  }
  return issues;
}

SheetTable csv_table(std::string_view text, uint64_t max_rows) {
  SheetTable out{"<table style='border-collapse:collapse;width:100%'>", 0};
  for (std::string_view line : text_lines(text)) {
    if (out.rows == max_rows) break;
    const char* tag = out.rows == 0 ? "th" : "td";
    out.html += "<tr>";
    size_t start = 0;
    while (start <= line.size()) {
      const size_t end = std::min(line.find(',', start), line.size());
      out.html += std::string("<") + tag + " style='border:1px solid #333;padding:4px 8px'>" +
                  html::escape_html_text(line.substr(start, end - start)) + "</" + tag + ">";
      start = end + 1;
    }
    out.html += "</tr>";
    ++out.rows;
  }
  out.html += "</table>";
  return out;
}

std::string conversion_failure_detail(std::string_view error_output) {
  return "Python conversion failed: " + text::utf8_prefix_chars(text::lossy_utf8(error_output), 200);
}

}  // namespace sivo::files
