// The readers of the read-only answer routes: which paths and which page address a request names,
// whether it asks for a review of code, and the texts those routes build from what they read (the
// file and folder blocks, the line-numbered review blocks, the page's main heading, the answer
// that wrongly says a fetch failed). Pure text functions; nothing here touches the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// The candidate paths a request names for reading: its requested files, then every
// whitespace-separated word holding "/" (trimmed of leading quotes, apostrophes, opening brackets
// and backquotes, and of trailing "!", quotes, closing brackets, ",", ".", ":", ";", "?" and
// backquotes), kept when at least two characters long; each once, in order.
std::vector<std::string> request_path_mentions(std::string_view request);

// The first whitespace-separated word (trimmed of URL edge punctuation and backquotes) that looks
// like an address or a domain; "https://" put in front unless it carries a web scheme.
std::optional<std::string> first_url_in_text(std::string_view text);

// The text half of the review choice: the lower-cased request holds "/", a source extension
// (".rs", ".py", ".go", ".ts", ".tsx", ".js", ".jsx", ".rb", ".java", ".c", ".cpp"), " fn " or
// "struct ".
bool names_code_to_review(std::string_view request);

// The local read's block of a file: "\n\n--- Contents of <path> ---\n", its first 8000
// characters, and "\n... (truncated)" when the file holds more.
inline constexpr size_t kLocalReadFileChars = 8000;
std::string local_read_file_block(std::string_view path, std::string_view content);
// The block of a folder: its entry names sorted by byte order, at most 500, one per line.
inline constexpr size_t kLocalReadFolderNames = 500;
std::string local_read_folder_block(std::string_view path, std::vector<std::string> names);
// The local read's prompt: the request and the gathered material, or, with nothing gathered, the
// instruction to say the path could not be found.
std::string local_read_prompt(std::string_view request, std::string_view material);

// The review block of a file: "\n\n--- <path> (<lines> lines) ---\n", the numbered lines of its
// first 40000 characters (the number right-aligned in five columns, two spaces, the line), and
// the truncation note when the file holds more.
inline constexpr size_t kReviewFileChars = 40000;
std::string review_file_block(std::string_view path, std::string_view content);

// The page's main heading when the request asks for it ("<h1>", " h1" or "h1 "): the text of the
// first h1 element with its inner tags dropped, else the first "# " line; none otherwise.
std::optional<std::string> page_heading_answer(std::string_view request, std::string_view page);

// A fetch result that is blank or begins (after white space) "Fetch error", "Fetch blocked" or
// "Error reading response".
bool fetch_result_failed(std::string_view result);

// The web read's prompt: the request, the instruction that the page was fetched, and the page.
std::string web_read_prompt(std::string_view request, std::string_view url, std::string_view page);

// An answer of at most 200 characters that claims the fetch failed ("could not fetch", ...).
bool answer_claims_failed_fetch(std::string_view answer);

}  // namespace sivo::operator_
