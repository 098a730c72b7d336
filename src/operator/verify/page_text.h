// Small readers of page markup and of the page-quality probe's report: attribute lookup in a tag,
// an element's text, tag stripping with entity decoding, HTML escaping, a word-safe summary cut
// and CSS colour parsing. They work on plain text and byte positions, never build a document tree,
// and answer nothing instead of failing.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/html_text.h"
#include "operator/verify/page_quality_report.h"

namespace sivo::operator_::verify {

// The page draws on a canvas or with a 3D or 2D engine (canvas tag, getContext, WebGL, three.js,
// Babylon, PixiJS), ignoring case.
bool page_uses_canvas_or_3d(std::string_view text);

// The byte position of `name` as a whole attribute name in the tag text: preceded by white
// space, a quote or "<", followed by white space, "/", "=" or ">" (exact case).
std::optional<size_t> find_attribute_name(std::string_view tag, std::string_view name);
bool has_attribute(std::string_view tag, std::string_view name);
// The value after "=": quoted up to the same quote (or the end of the tag text), else up to white
// space, ">" or "/"; nothing for an attribute without a value.
std::optional<std::string> attribute_value(std::string_view tag, std::string_view name);
// The visible text of the first such element: content up to "</" + name, markup removed,
// entities decoded, white space collapsed.
std::optional<std::string> element_text(std::string_view html, std::string_view lower_html,
                                        std::string_view name);
std::string strip_tags_and_unescape(std::string_view html);
// In the lower-cased page: the next "<" + name at or after `from` followed by white space, "/" or
// ">", as (start, end) with the end just after the ">" that closes the tag (a ">" inside a quoted
// value does not); nothing when there is none or its tag never closes.
std::optional<std::pair<size_t, size_t>> find_tag(std::string_view lower_html, std::string_view name,
                                                  size_t from);
using html::escape_html_text;
// White space collapsed; longer than `max_chars` characters: the first `max_chars`, cut again at
// the last blank when that lies beyond half of them, trailing white space removed.
std::string summarize_text(std::string_view text, size_t max_chars);
std::optional<Rgb> parse_css_rgb(std::string_view value);
std::optional<int> hex_digit_times_17(char c);

bool is_page_quality_report(const nlohmann::json& value);
PageQualityReport unavailable_page_quality_report(std::string reason);
std::string report_string(const nlohmann::json& object, std::string_view key);
std::optional<bool> report_bool(const nlohmann::json& object, std::string_view key);
std::optional<double> report_number(const nlohmann::json& object, std::string_view key);

// The position of the ">" that ends the tag whose "<" is at `open`; a ">" inside a quoted
// attribute value does not end it. Nothing when the text ends first.
std::optional<size_t> find_tag_end(std::string_view html, size_t open);

}  // namespace sivo::operator_::verify
