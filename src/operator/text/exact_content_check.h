// Whether the files a request names were produced with the content it demands, read back from
// disk: a run's claim of success is never taken for it. A page must look like a page and hold the
// demanded text; a picture, sound or model file named by the request only has to be among the
// written files with real bytes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// The positive answer: the verified path (several paths as the request names them, joined by
// ", "), and the text verified in a single text file (empty for a media file and for several
// files).
struct ExactContentTarget {
  std::string target;
  std::string expected;
};

// Where the request's paths are looked for: what "~/" names, and the place a run lands a path it
// was given (a run in its own worktree writes there; none: the path itself).
struct ExactContentPlaces {
  std::string home;
  std::function<std::string(std::string_view)> landed;
};

// The answer for the request and the files the run wrote or edited (none: the request names no
// output file, or a file is missing, unreadable, not UTF-8 or does not hold its content).
std::optional<ExactContentTarget> verify_exact_content_file(std::string_view request,
                                                            const std::vector<std::string>& written,
                                                            const ExactContentPlaces& places = {});

// Some written entry is the path or ends with it; else the path exists on disk.
bool was_written_or_exists(std::string_view path, const std::vector<std::string>& written);
// The file's UTF-8 text is the content, or is it once every trailing line feed (LF only) is cut.
bool file_matches_content(const std::filesystem::path& path, std::string_view content);
// The text holds "<!doctype" or "<html" (any case), one of the page's tag openers ("<body",
// "<main", "<div", "<p", ...) and at least three "<".
bool looks_like_html(std::string_view text);

}  // namespace sivo::operator_
