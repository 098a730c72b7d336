#include "chat/tools/self_source_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "core/confined_path.h"
#include "core/text.h"

namespace sivo::chat::tools {

namespace {

// File types that hold source or documentation; anything else (keys, databases, binaries) stays
// closed even when it lies in the tree.
constexpr std::array<std::string_view, 24> kSourceExtensions = {
    ".c",    ".cc",  ".cpp", ".h",    ".hpp", ".cmake", ".txt", ".md",  ".json", ".js",  ".mjs", ".css",
    ".html", ".sql", ".py",  ".sh",   ".toml", ".yml",  ".yaml", ".svg", ".ts",  ".rs",  ".in",  ".gbnf"};
constexpr std::array<std::string_view, 3> kSourceFileNames = {"Makefile", "LICENSE", "Dockerfile"};

bool has_hidden_segment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    if (segment.size() > 1 && segment.front() == '.') return true;
    start = end + 1;
  }
  return false;
}

bool is_source_file_name(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  if (std::find(kSourceFileNames.begin(), kSourceFileNames.end(), name) != kSourceFileNames.end()) return true;
  const std::string ext = text::ascii_lower(file.extension().string());
  return std::find(kSourceExtensions.begin(), kSourceExtensions.end(), ext) != kSourceExtensions.end();
}

}  // namespace

Result<std::string> read_self_source_file(const std::filesystem::path& root, std::string_view path) {
  const std::string wanted(text::trim(path));
  if (wanted.find("..") != std::string::npos) return fail("path traversal is not allowed");
  if (has_hidden_segment(wanted)) return fail("hidden files are not readable");
  auto confined = confine_path(root, wanted, PathPresence::kMayBeMissing);
  if (!confined) return fail("that path is outside the app source tree");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*confined, ec)) return fail(fmt::format("no such source file: {}", wanted));
  if (!is_source_file_name(*confined)) {
    return fail(fmt::format("{} is not a source or text file", wanted));
  }
  std::ifstream in(*confined, std::ios::binary);
  if (!in) return fail(fmt::format("could not read {}: {}", wanted, std::generic_category().message(errno)));
  // Six thousand characters take at most four bytes each.
  std::string bytes(kSelfSourceChars * 4, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return text::utf8_prefix_chars(text::lossy_utf8(bytes), kSelfSourceChars);
}

}  // namespace sivo::chat::tools
