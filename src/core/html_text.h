// HTML character references, made and read in one place: the escaping of text put into a page
// (element text and attribute values) and the decoding of the references a reader of a page or a
// search result turns back into characters.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace sivo::html {

// "&", "<" and ">" as references; quotes are left as they are (element text).
std::string escape_html_text(std::string_view text);
// As escape_html_text, and the double quote as "&quot;" too (a value inside double quotes, or a
// text that may be put into one); the apostrophe is left as it is.
std::string escape_html_attribute(std::string_view text);
// All five: "&", "<", ">", the double quote as "&quot;" and the apostrophe as "&#39;", for text put
// into a generated page wherever it may land (the templates' fill values, the requested phrases).
std::string escape_html(std::string_view text);

// One character reference and the text it stands for.
struct Entity {
  std::string_view reference;
  std::string_view text;
};

// Every occurrence of each reference of the list replaced by its text, one reference after the
// other over the whole text in list order: a reference a former replacement has made (the text
// "&amp;lt;" with "&amp;" listed before "&lt;") is replaced too, so the order is the reader's.
std::string replace_entities(std::string text, std::span<const Entity> in_order);

// The orders the readers decode in. A page's visible text: "&amp;" first.
extern const std::span<const Entity> kPageTextEntities;
// A fetched page's text for the web_fetch tool: "&nbsp;" first, then "&amp;" before the angle
// brackets.
extern const std::span<const Entity> kFetchedPageEntities;
// A search result page's fragment: the apostrophe as "&#x27;".
extern const std::span<const Entity> kSearchPageEntities;
// A search snippet shown as a source: the apostrophe as "&#39;".
extern const std::span<const Entity> kSnippetEntities;
// An encyclopedia search snippet: only the double quote, then the ampersand.
extern const std::span<const Entity> kEncyclopediaSnippetEntities;

// Every run from "<" to the next ">" dropped (the rest of the text after a "<" that never closes
// too); everything else kept as it is.
std::string drop_tags(std::string_view fragment);

}  // namespace sivo::html
