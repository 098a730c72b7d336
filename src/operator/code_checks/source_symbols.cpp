#include "operator/code_checks/source_symbols.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "operator/code_checks/check_report.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::code_checks {
namespace fs = std::filesystem;

namespace {

// A Unicode letter or digit of a UTF-8 sequence at `i` is taken as a word character: the scan
// only needs to keep non-ASCII names whole.
bool ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::string> after_prefixes(std::string_view line,
                                          std::initializer_list<std::string_view> prefixes) {
  for (const auto prefix : prefixes) {
    if (line.starts_with(prefix)) {
      if (auto name = leading_identifier(line.substr(prefix.size()))) return name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> declared_name(std::string_view lang, std::string_view line) {
  if (lang == "py") return after_prefixes(line, {"def ", "class ", "async def "});
  if (lang == "rs") {
    return after_prefixes(line, {"pub fn ", "pub(crate) fn ", "fn ", "pub async fn ", "async fn ",
                                 "pub struct ", "struct ", "pub enum ", "enum ", "pub trait ", "trait "});
  }
  if (lang == "js" || lang == "ts") {
    if (auto name = after_prefixes(line, {"export function ", "export default function ", "export class ",
                                          "export const ", "function ", "class "})) {
      return name;
    }
    if ((line.starts_with("const ") || line.starts_with("let ")) &&
        (contains(line, "=>") || contains(line, "function") || contains(line, "= ("))) {
      return leading_identifier(line.substr(line.find(' ') + 1));
    }
    return std::nullopt;
  }
  if (lang == "go") return after_prefixes(line, {"func ", "type "});
  if (lang == "java" || lang == "cs") {
    const size_t at = line.find("class ");
    if (at == std::string_view::npos) return std::nullopt;
    return leading_identifier(line.substr(at + 6));
  }
  if (lang == "rb") return after_prefixes(line, {"def ", "class ", "module "});
  if (lang == "c" || lang == "cpp") {
    const auto trimmed = text::trim(line);
    if (!contains(line, "(") || !trimmed.ends_with("{") || line.starts_with("//") || line.starts_with("#")) {
      return std::nullopt;
    }
    const std::string_view head = line.substr(0, line.find('('));
    size_t last = head.find_last_of(" *&");
    const std::string_view piece = last == std::string_view::npos ? head : head.substr(last + 1);
    return leading_identifier(piece);
  }
  if (lang == "php") return after_prefixes(line, {"function ", "class "});
  if (lang == "swift") return after_prefixes(line, {"func ", "class ", "struct "});
  return std::nullopt;
}

std::string relative_text(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path rel = fs::relative(path, root, ec);
  std::string shown = (ec || rel.empty()) ? path.string() : rel.generic_string();
  std::replace(shown.begin(), shown.end(), '\\', '/');
  return shown;
}

// The symbols of one file's text under the static rules.
SourceFileSymbols scan_text(std::string path, std::string lang, std::string_view text_in) {
  SourceFileSymbols file{std::move(path), {}, {}, std::move(lang)};
  const std::string head = text::utf8_prefix_chars(text_in, 60000);
  uint64_t number = 0;
  for (const auto raw : text::split_lines(head)) {
    ++number;
    // Leading white space of any kind goes (the rules read the line's start); trailing white space
    // no rule depends on.
    const std::string_view line = text::trim(raw);
    auto name = declared_name(file.lang, line);
    if (!name || std::find(file.names.begin(), file.names.end(), *name) != file.names.end()) continue;
    file.names.push_back(*name);
    file.symbols.push_back({*name, text::utf8_prefix_chars(text::trim(raw), 140), "static", number});
    if (file.symbols.size() >= kMaxSymbolsPerFile) break;
  }
  return file;
}

}  // namespace

std::optional<std::string> language_of_extension(std::string_view extension) {
  const std::string ext = text::ascii_lower(extension);
  if (ext == "py") return "py";
  if (ext == "rs") return "rs";
  if (ext == "js" || ext == "mjs" || ext == "cjs") return "js";
  if (ext == "ts" || ext == "tsx" || ext == "jsx") return "ts";
  if (ext == "go") return "go";
  if (ext == "java") return "java";
  if (ext == "rb") return "rb";
  if (ext == "c" || ext == "h") return "c";
  if (ext == "cpp" || ext == "cc" || ext == "hpp" || ext == "cxx") return "cpp";
  if (ext == "cs") return "cs";
  if (ext == "php") return "php";
  if (ext == "swift") return "swift";
  return std::nullopt;
}

std::optional<std::string> leading_identifier(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                 text[start] == '\r' || text[start] == '\f' || text[start] == '\v')) {
    ++start;
  }
  size_t end = start;
  while (end < text.size() && (ascii_word(text[end]) || static_cast<unsigned char>(text[end]) >= 0x80)) ++end;
  const std::string_view word = text.substr(start, end - start);
  if (word.size() <= 1) return std::nullopt;
  if (!(word[0] == '_' || ascii_letter(word[0]) || static_cast<unsigned char>(word[0]) >= 0x80))
    return std::nullopt;
  return std::string(word);
}

bool is_skipped_source_folder(std::string_view name) {
  static constexpr std::array<std::string_view, 21> kSkipped = {
      ".git",        "node_modules",  "target",  ".next", "__pycache__", ".venv",    "venv",
      "env",         ".cache",        "vendor",  ".idea", ".vscode",     "coverage", ".pytest_cache",
      ".mypy_cache", "site-packages", ".gradle", "bin",   "obj",         "dist",     "build"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

std::vector<SourceFileSymbols> extract_source_symbols(const fs::path& root) {
  std::vector<SourceFileSymbols> files;
  std::vector<fs::path> stack = {root};
  size_t counted = 0;
  while (!stack.empty()) {
    const fs::path folder = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      std::error_code status_ec;
      if (entry.is_symlink(status_ec)) continue;
      const std::string name = entry.path().filename().string();
      if (entry.is_directory(status_ec)) {
        if (!is_skipped_source_folder(name) && !name.starts_with('.')) stack.push_back(entry.path());
        continue;
      }
      if (counted >= 800) return files;
      ++counted;
      const auto lang = language_of_extension(lowered_extension(entry.path()));
      if (!lang) continue;
      std::string error;
      const auto bytes = read_check_file(entry.path(), error);
      if (!bytes || !text::is_valid_utf8(*bytes)) continue;
      files.push_back(scan_text(relative_text(root, entry.path()), *lang, *bytes));
    }
  }
  return files;
}

}  // namespace sivo::operator_::code_checks
