#include "server/mime_types.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"

namespace sivo::server {
namespace {

// Sorted by extension so a binary search finds an entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 45> kTypes{{
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"gif", "image/gif"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"obj", "model/obj"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"sh", "text/plain; charset=utf-8"},
    {"stl", "model/stl"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"vsix", "application/zip"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"zip", "application/zip"},
}};

static_assert(std::ranges::is_sorted(kTypes, {}, &std::pair<std::string_view, std::string_view>::first));

}  // namespace

std::string_view mime_type_for_name(std::string_view name) {
  // The extension as a path's: after the last dot of the last component, none for a component
  // that only starts with a dot (".hidden") or is "." or "..".
  const size_t slash = name.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = file.rfind('.');
  constexpr std::string_view kUnknown = "application/octet-stream";
  if (dot == std::string_view::npos || dot == 0 || file == "..") return kUnknown;
  const std::string_view ext = file.substr(dot + 1);
  // No known extension is longer than this; a longer one is unknown without a copy.
  std::array<char, 8> lower{};
  if (ext.empty() || ext.size() > lower.size()) return kUnknown;
  for (size_t i = 0; i < ext.size(); ++i)
    lower[i] = (ext[i] >= 'A' && ext[i] <= 'Z') ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
  const std::string_view key(lower.data(), ext.size());
  auto it = std::ranges::lower_bound(kTypes, key, {}, &std::pair<std::string_view, std::string_view>::first);
  if (it == kTypes.end() || it->first != key) return kUnknown;
  return it->second;
}

std::string_view mime_type_for_path(const std::filesystem::path& path) {
  return mime_type_for_name(path.native());
}

}  // namespace sivo::server
