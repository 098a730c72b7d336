#include "server/header_text.h"

namespace sivo::server {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

bool is_header_text(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name) {
  const auto value = headers.get(name);
  if (!value || !is_header_text(*value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> present_text(std::string_view value) {
  if (!is_header_text(value)) return std::nullopt;
  const std::string_view trimmed = trim_blanks(value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string_view> present_header(const http::Headers& headers, std::string_view name) {
  const auto value = headers.get(name);
  if (!value) return std::nullopt;
  return present_text(*value);
}

}  // namespace sivo::server
