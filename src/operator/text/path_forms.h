// The forms of a path text: absolute or not, "~/" expanded, joined to a base with the base's own
// separator, without a Windows verbatim prefix, its lower-cased extension, its absolute form, and
// its pieces between separators.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

bool is_absolute_path(std::string_view path);
std::string expand_home_path(std::string_view path, std::string_view home);
// Joins with '\' when the base holds '\' and no '/', else '/'; "." and ".." pass unchanged.
std::string join_path_native_separator(std::string_view base, std::string_view relative);
// Trimmed, one leading "./" removed, "~/" expanded, joined to the base when not absolute.
std::string resolve_path_in_base(std::string_view path, const std::optional<std::string>& base,
                                 std::string_view home);
std::string strip_verbatim_path_prefix(std::string_view path);
// The lower-cased text after the last "." of the path's last piece; empty when that piece has no
// dot or only a leading one.
std::string lower_file_extension(std::string_view path);
// The absolute form of a path with "/" separators: a relative path joined to the working folder
// ("." when it cannot be read), resolved by the file system when it exists and left as joined
// otherwise, without a verbatim prefix. Empty for an empty path.
std::string normalize_absolute_path(std::string_view path);
// The local file part of a reference a page makes (a link or a script source): trimmed, every
// leading "./" removed, cut at the first '?' or '#'. "././assets/app.js?v=3#top" is
// "assets/app.js"; a bare fragment is empty.
std::string local_page_reference(std::string_view reference);
// The last piece of a path after its last "/" or "\\" (all of it when it has neither).
std::string_view last_path_component(std::string_view path);
// The path's extension is ".html" or ".htm" in any case.
bool has_html_or_htm_extension(const std::filesystem::path& path);
// The non-empty pieces of a path between "/" separators, in order.
std::vector<std::string> path_segments(std::string_view path);

}  // namespace sivo::operator_
