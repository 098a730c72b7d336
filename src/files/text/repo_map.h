// A quick outline of a source tree: which source files there are, how many lines each has, the
// functions each defines and the lines each imports, as records and as a short Markdown summary a
// person reads or a model is handed. The walk is bounded (five levels, 200 files, 20 function
// names and 10 import lines a file) and never follows a link or enters a hidden or build folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::files {

// The names of at most `limit` function definitions of a source text, found line by line: a
// trimmed line that begins with "pub fn ", "fn ", "def ", "function ", "async fn " or "async def ",
// or begins with "export" and contains "function"; its name is the text before the first "(" with
// those markers taken out.
std::vector<std::string> source_function_names(std::string_view source, size_t limit);
// The lines of `source` whose trimmed form begins with "use ", "import " or "from " (the blank
// after the keyword counts: "imports x" is no import), each trimmed, at most `limit`.
std::vector<std::string> repo_map_import_lines(std::string_view source, size_t limit);

struct RepoMapEntry {
  std::string path;  // relative to the root
  std::string file_type;
  size_t lines = 0;
  std::vector<std::string> functions;
  std::vector<std::string> imports;
};

struct RepoMap {
  std::vector<RepoMapEntry> entries;  // in walk order
  std::string summary;                // Markdown
};

RepoMap map_repository(const std::filesystem::path& root);

}  // namespace sivo::files
