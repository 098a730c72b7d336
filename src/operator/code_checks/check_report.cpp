#include "operator/code_checks/check_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/text.h"

namespace sivo::operator_::code_checks {

bool output_reports_failure(std::string_view text) {
  for (std::string_view marker : {"✗", "ERROR:", "TIMEOUT", "could not"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool output_reports_check_ok(std::string_view text) {
  if (output_reports_failure(text)) return false;
  const std::string lowered = text::ascii_lower(text);
  for (std::string_view marker : {"syntax ok", "parses cleanly", "structure ok"}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string last_lines(std::string_view text, size_t n) {
  const auto lines = text::split_lines(text);
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string joined;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) joined += '\n';
    joined += lines[i];
  }
  return std::string(text::trim(joined));
}

std::string first_lines(std::string_view text, size_t n) {
  const auto lines = text::split_lines(text);
  std::string joined;
  for (size_t i = 0; i < lines.size() && i < n; ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

std::optional<std::string> read_check_file(const std::filesystem::path& path, std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = "Is a directory (os error 21)";
    return std::nullopt;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    const int code = errno;
    error = std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, n);
  if (std::ferror(file.get())) {
    const int code = errno;
    error = std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
    return std::nullopt;
  }
  return bytes;
}

std::string lowered_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  const std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return "";
  return text::ascii_lower(ext);
}

}  // namespace sivo::operator_::code_checks
