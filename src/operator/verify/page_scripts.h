// The one reader of a page's script elements, on plain text and byte positions: an element opens
// at "<script" followed by white space, "/" or ">" (in any case; "<scripts>" is another element),
// its opening tag ends at the next ">" and its body at the next "</script>". An element that
// never closes is not run by a browser, so it and everything after it count for nothing.
// An element is code when its type attribute is absent, empty (both after trimming white space),
// one of the JavaScript MIME names or "module" (any case); every other type (JSON, ld+json, import
// maps, templates, shaders, a JavaScript name with parameters) is a data block and never listed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::verify {

// Which code elements a caller reads.
enum class ScriptElements {
  // Code written in the page: no src attribute and a body that is not only white space.
  inline_code,
  // Every code element: those loading a src and those with an empty body too.
  all_code,
};

// One code element; the views point into the page that was read.
struct PageScriptElement {
  std::string_view open_tag;  // "<script ...>" as it stands in the page
  std::string_view body;
  size_t tag_start = 0;
  size_t body_start = 0;
  size_t body_end = 0;     // where "</script>" starts
  size_t element_end = 0;  // just after "</script>"
  size_t line = 1;         // 1-based line of the body's first byte
  bool module = false;
  bool external = false;  // it has a src attribute
};

// The code elements of the page in document order.
std::vector<PageScriptElement> read_page_scripts(std::string_view page, ScriptElements which);

// The value of the opening tag's attribute `name` (lower case; names match in any case, the first
// of a repeated name counts): quoted up to the same quote, else up to white space; empty for an
// attribute without a value; nothing when the tag has none.
std::optional<std::string> script_tag_attribute(std::string_view open_tag, std::string_view name);

// Just past the `close` bracket that matches the first `open` at or after `from` in script code,
// passing over quoted strings and template texts (a backslash escapes the next character) and,
// with `skip_comments`, line and block comments; npos when there is no `open` or it never closes.
size_t closing_bracket_end(std::string_view code, size_t from, char open, char close, bool skip_comments);

}  // namespace sivo::operator_::verify
