#include "operator/contracts/rate_change.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/text.h"
#include "core/whole_file.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;

namespace {

constexpr double kSame = 1e-9;

constexpr std::array<std::string_view, 12> kRateWords = {
    "rate", "tax", "vat", "gst", "pct", "percent", "interest", "commission", "discount", "markup", "fee", "apr"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

std::optional<double> parse_number(std::string_view s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A rate word is one part of an identifier of the line: parts split at "_" and where a lower-case
// letter meets an upper-case one, compared in lower case. "tax_rate", "taxRate" and "VAT" name a
// rate; "separate_x" and "generate" do not.
bool names_a_rate(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    if (!is_word_char(line[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < line.size() && is_word_char(line[i])) ++i;
    const std::string_view word = line.substr(start, i - start);
    if (is_digit(word[0])) continue;
    size_t part_start = 0;
    for (size_t k = 0; k <= word.size(); ++k) {
      const bool cut = k == word.size() || word[k] == '_' ||
                       (k > part_start && is_upper(word[k]) && is_lower(word[k - 1]));
      if (!cut) continue;
      const std::string part = text::ascii_lower(word.substr(part_start, k - part_start));
      if (std::ranges::find(kRateWords, part) != kRateWords.end()) return true;
      part_start = k < word.size() && word[k] == '_' ? k + 1 : k;
    }
  }
  return false;
}

enum class Idiom {
  factor_only,            // a "*" right before or after the number on its line
  factor_or_assignment,   // or a fraction assigned on a line naming a rate
};

// Walks the text and replaces each literal `rule` matches that stands in a rate idiom; `found` says
// whether any did.
std::string rewrite(std::string_view text, const RateRewriteRule& rule, Idiom idiom, bool& found) {
  found = false;
  std::string out;
  out.reserve(text.size());
  const bool use_fraction = std::abs(rule.fraction) >= kSame && std::abs(rule.fraction - 1) >= kSame;
  const bool use_multiplier = std::abs(rule.multiplier - 1) >= kSame;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool starts = is_digit(c) && (i == 0 || !(is_word_char(text[i - 1]) || text[i - 1] == '.'));
    if (!starts) {
      out += c;
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && is_digit(text[j])) ++j;
    if (j + 1 >= text.size() || text[j] != '.' || !is_digit(text[j + 1])) {
      out.append(text.substr(i, j - i));  // an integer is never a rate literal
      i = j;
      continue;
    }
    size_t k = j + 1;
    while (k < text.size() && is_digit(text[k])) ++k;
    const std::string_view literal = text.substr(i, k - i);
    if (k < text.size() && (is_word_char(text[k]) || text[k] == '.')) {
      out.append(literal);
      i = k;
      continue;
    }
    const std::optional<double> value = parse_number(literal);
    const bool fraction = value && use_fraction && std::abs(*value - rule.fraction) < kSame;
    const bool multiplier = value && !fraction && use_multiplier && std::abs(*value - rule.multiplier) < kSame;
    bool replace = false;
    if (fraction || multiplier) {
      size_t left = i;
      while (left > 0 && (text[left - 1] == ' ' || text[left - 1] == '\t')) --left;
      size_t right = k;
      while (right < text.size() && (text[right] == ' ' || text[right] == '\t')) ++right;
      const bool times_left = left > 0 && text[left - 1] == '*';
      const bool times_right = right < text.size() && text[right] == '*';
      if (times_left || times_right) {
        replace = true;
      } else if (fraction && idiom == Idiom::factor_or_assignment) {
        const size_t line_start = text.rfind('\n', i == 0 ? 0 : i - 1);
        const std::string_view line =
            line_start == std::string_view::npos || i == 0 ? text.substr(0, i)
                                                          : text.substr(line_start + 1, i - line_start - 1);
        replace = line.find('=') != std::string_view::npos && names_a_rate(line);
      }
    }
    if (replace) {
      out += fraction ? rule.fraction_text : rule.multiplier_text;
      found = true;
    } else {
      out.append(literal);
    }
    i = k;
  }
  return out;
}

bool is_python(const fs::path& file) { return file.extension() == ".py"; }

}  // namespace

std::optional<double> parse_percent_word(std::string_view word) {
  while (!word.empty() && std::string_view("\"'),.:;").find(word.back()) != std::string_view::npos)
    word.remove_suffix(1);
  if (!word.ends_with('%')) return std::nullopt;
  word.remove_suffix(1);
  const std::optional<double> value = parse_number(word);
  if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
  return *value;
}

std::optional<RateChange> check_rate_change_contract(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  std::vector<std::string_view> words;
  std::string_view rest = lower;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t\r\n\f\v");
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  for (size_t i = 0; i + 3 < words.size(); ++i) {
    if (words[i] != "from" || words[i + 2] != "to") continue;
    const auto old_rate = parse_percent_word(words[i + 1]);
    const auto new_rate = parse_percent_word(words[i + 3]);
    if (old_rate && new_rate && std::abs(*old_rate - *new_rate) > kSame) return RateChange{*old_rate, *new_rate};
  }
  return std::nullopt;
}

std::string format_rate_value(double value) {
  std::string s = fmt::format("{:.6f}", value);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() || s == "-" ? "0" : s;
}

RateRewriteRule rate_rewrite_rule(const RateChange& change) {
  return {format_rate_value(change.new_rate / 100), format_rate_value(1 + change.new_rate / 100),
          change.old_rate / 100, 1 + change.old_rate / 100};
}

RateRewriteRule rate_match_rule(double rate) {
  return {format_rate_value(rate / 100), format_rate_value(1 + rate / 100), rate / 100, 1 + rate / 100};
}

std::optional<std::string> rewrite_rate_literals(std::string_view text, const RateRewriteRule& rule) {
  bool found = false;
  std::string out = rewrite(text, rule, Idiom::factor_or_assignment, found);
  if (!found) return std::nullopt;
  return out;
}

std::optional<std::string> find_old_rate_use(std::string_view text, const RateChange& change) {
  bool found = false;
  std::string out = rewrite(text, rate_rewrite_rule(change), Idiom::factor_only, found);
  if (!found) return std::nullopt;
  return out;
}

bool holds_rate_factor(std::string_view text, double rate) {
  bool found = false;
  (void)rewrite(text, rate_match_rule(rate), Idiom::factor_only, found);
  return found;
}

boost::asio::awaitable<bool> verify_rate_change_files(std::vector<fs::path> files, RateChange change,
                                                      CompileCheck& compile) {
  bool seen = false;
  const RateRewriteRule old_rule = rate_rewrite_rule(change);
  const RateRewriteRule new_rule = rate_match_rule(change.new_rate);
  for (const fs::path& file : files) {
    const std::optional<std::string> text = read_whole_file(file);
    if (!text) co_return false;
    if (rewrite_rate_literals(*text, old_rule)) co_return false;
    if (!rewrite_rate_literals(*text, new_rule)) continue;
    seen = true;
    if (!is_python(file)) continue;
    boost::asio::awaitable<std::string> checking = compile.compile(file);
    const std::string report = co_await std::move(checking);
    if (report.find("Syntax OK") == std::string::npos) co_return false;
  }
  co_return seen;
}

boost::asio::awaitable<bool> verify_rate_change(std::vector<fs::path> files, RateChange change,
                                                CompileCheck& compile) {
  bool seen = false;
  for (const fs::path& file : files) {
    const std::optional<std::string> text = read_whole_file(file);
    if (!text) co_return false;
    if (find_old_rate_use(*text, change)) co_return false;
    if (!holds_rate_factor(*text, change.new_rate)) continue;
    seen = true;
    if (!is_python(file)) continue;
    boost::asio::awaitable<std::string> checking = compile.compile(file);
    const std::string report = co_await std::move(checking);
    if (report.find("Syntax OK") == std::string::npos) co_return false;
  }
  co_return seen;
}

namespace {

bool skipped_folder(const std::string& name) {
  return name.starts_with('.') || name == "node_modules" || name == "__pycache__" || name == "venv" ||
         name == "site-packages" || name == "target";
}

void walk(const fs::path& folder, std::vector<fs::path>& out) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::ranges::sort(entries);
  for (const fs::path& entry : entries) {
    if (out.size() >= 60) return;
    std::error_code kind;
    if (fs::is_directory(fs::symlink_status(entry, kind))) {
      if (!skipped_folder(entry.filename().string())) walk(entry, out);
    } else if (entry.extension() == ".py" && fs::is_regular_file(entry, kind)) {
      out.push_back(entry);
    }
  }
}

}  // namespace

std::vector<fs::path> walk_rate_files(const fs::path& folder) {
  std::vector<fs::path> out;
  walk(folder, out);
  return out;
}

}  // namespace sivo::operator_::contracts
