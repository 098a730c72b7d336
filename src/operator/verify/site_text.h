// Small exact readers of a finished site's text, and the checks the site finishing builds on them:
// where its copyright year is written, the audit of its markup basics (one h1, a language, a title,
// a description, a visible focus, a skip link on a long page, the current year), what the page holds
// (images, social links, its background colour), whether it keeps what the run's plan promised,
// the text of its title and main heading, and whether the dates and ages it publishes can be true.
// None parses HTML or CSS fully: each works on byte positions and answers nothing rather than failing
// when the text has another shape. All are pure functions of their inputs.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::operator_::verify {

struct CopyrightYear {
  size_t offset = 0;  // byte position of the year's first digit
  int year = 0;
  bool operator==(const CopyrightYear&) const = default;
};

// The first year from 1990 to 2100 in the 24 bytes after "&copy;", then "©", then "copyright" (ASCII
// case ignored): a year after an earlier marker of the list wins wherever it stands.
std::optional<CopyrightYear> find_copyright_year(std::string_view page);

// One finding about a finished page: its code, what is wrong and what to do.
struct SiteFinding {
  std::string key, problem, fix;
  bool operator==(const SiteFinding&) const = default;
};

// The markup basics the page misses, in a fixed order of checks.
std::vector<SiteFinding> audit_page_markup(std::string_view page, int current_year);

// "#" and six lower-case hex digits from a CSS colour written "#" and 3, 6 or 8 hex digits (blanks
// and trailing ";" ignored; of 8 the alpha pair is dropped); none for any other form.
std::optional<std::string> normalize_hex_color(std::string_view value);
// The word stands in the text with no Unicode letter or digit directly before or after it.
bool contains_whole_word(std::string_view text, std::string_view word);
// Occurrences of the fragment (without overlaps) followed by no letter or digit, or ending the text.
size_t count_word_endings(std::string_view text, std::string_view fragment);
// A day of the month: one or two digits, optionally followed by st/nd/rd/th in any case, 1 to 31.
std::optional<int> parse_day_of_month(std::string_view token);
// Exactly four digits, 1900 to 2200.
std::optional<int> parse_four_digit_year(std::string_view token);
std::string capitalize_first_letter(std::string_view text);
// An age range from tokens: "4-11" in the first, else the first two numbers; low below high, high at
// most 25.
std::optional<std::pair<unsigned, unsigned>> parse_age_range(const std::vector<std::string_view>& tokens);
// The value of the first `name=` in the tag text (quoted or bare), trimmed; none when absent or
// unclosed. No boundary before the name: "data-src=" answers for "src".
std::optional<std::string> tag_attribute_value(std::string_view tag, std::string_view name);
// The lower-cased text between the braces of the first rule for `selector` (lower case) that no
// "#", "-", "." or letter or digit precedes.
std::optional<std::string> find_css_rule_body(std::string_view style, std::string_view selector);
// The trimmed value of the first declaration named exactly `name` in a declaration block.
std::optional<std::string> css_property_value(std::string_view block, std::string_view name);
// The colour families a text names (brown, cream, warm, red, orange, yellow, green, teal, blue,
// purple, pink, neutral), each once, in that order: one of a family's words, or the word with "s",
// as a whole word.
std::vector<std::string> colour_families_named(std::string_view text);

// What the finished page holds, as the promise check reads it.
struct PageFacts {
  std::optional<std::string> body_background;  // "#" + six lower-case hex digits
  size_t image_tags = 0;
  size_t local_image_sources = 0;
  size_t remote_image_sources = 0;
  size_t social_links = 0;
  bool operator==(const PageFacts&) const = default;
};
PageFacts collect_page_facts(std::string_view html);

// Something the run's plan promised the page would show.
enum class PromiseKind { images = 0, social_links = 1, colour_scheme = 2, downloads = 3 };
struct PagePromise {
  std::string text;
  PromiseKind kind = PromiseKind::images;
};
// One finding per promise the page does not keep, keyed by the promise's text. `has_download_files`:
// downloadable files lie beside the page.
std::vector<SiteFinding> check_page_promises(const std::vector<PagePromise>& promises, const PageFacts& facts,
                                             bool has_download_files);

// The text of the first element of the tag, markup dropped and white space collapsed; empty when
// there is none.
std::string html_element_text(std::string_view html, std::string_view tag);

// The dates and ages the page's visible text publishes that cannot be true, checked on `today`:
// impossible dates, wrong weekdays and a page whose every date is four months past (at most 8 of
// these), then school year groups outside the ages it states (at most 3). Every date quoted back is
// rebuilt from the numbers and the calendar's names, never copied from the page.
std::vector<SiteFinding> check_page_dates(std::string_view html, std::chrono::year_month_day today);

// The site lint: the markup audit for `current_year`, then the date check for `today`.
std::vector<SiteFinding> site_lint(std::string_view html, int current_year, std::chrono::year_month_day today);

}  // namespace sivo::operator_::verify
