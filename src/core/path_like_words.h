// The words of a line that look like file paths ("src/main.rs", "README.md", a web address), as
// written, for the web research context that lists the files a page or answer names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sivo {

// Each white-space separated word, trimmed of quotes, brackets, braces, backticks and ",:;",
// that holds a "/" or ends (ASCII letters compared in lower case) with a source or document
// extension (.rs .py .js .ts .tsx .html .css .md .json); in order, spelled as in the text.
std::vector<std::string> list_path_like_words(std::string_view text);

}  // namespace sivo
