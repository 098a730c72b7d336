// Content types of the files the static-file fallback hands out, derived from the file extension.
#pragma once

#include <filesystem>
#include <string_view>

namespace sivo::server {

// The content type for a file name's extension (compared without regard to ASCII case);
// "application/octet-stream" for an unknown or missing extension. Text types carry
// "charset=utf-8" because every text file of the UI is UTF-8.
std::string_view mime_type_for_path(const std::filesystem::path& path);
// The same for a name or path given as text, without making a path of it.
std::string_view mime_type_for_name(std::string_view name);

}  // namespace sivo::server
