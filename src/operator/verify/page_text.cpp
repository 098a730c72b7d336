#include "operator/verify/page_text.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/html_text.h"
#include "core/text.h"

namespace sivo::operator_::verify {
namespace {

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

std::optional<size_t> find_attribute_name(std::string_view tag, std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (at == 0 || end >= tag.size()) continue;
    const char before = tag[at - 1], after = tag[end];
    const bool before_ok = is_space(before) || before == '"' || before == '\'' || before == '<';
    const bool after_ok = is_space(after) || after == '/' || after == '=' || after == '>';
    if (before_ok && after_ok) return at;
  }
  return std::nullopt;
}

bool has_attribute(std::string_view tag, std::string_view name) {
  return find_attribute_name(tag, name).has_value();
}

std::optional<std::string> attribute_value(std::string_view tag, std::string_view name) {
  const auto at = find_attribute_name(tag, name);
  if (!at) return std::nullopt;
  size_t i = *at + name.size();
  while (i < tag.size() && is_space(tag[i])) ++i;
  if (i >= tag.size() || tag[i] != '=') return std::nullopt;
  ++i;
  while (i < tag.size() && is_space(tag[i])) ++i;
  if (i >= tag.size()) return std::nullopt;
  if (tag[i] == '"' || tag[i] == '\'') {
    const size_t close = tag.find(tag[i], i + 1);
    return std::string(
        tag.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
  }
  size_t end = i;
  while (end < tag.size() && !is_space(tag[end]) && tag[end] != '>' && tag[end] != '/') ++end;
  return std::string(tag.substr(i, end - i));
}

std::optional<std::pair<size_t, size_t>> find_tag(std::string_view lower_html, std::string_view name,
                                                  size_t from) {
  const std::string open = "<" + std::string(name);
  size_t at = from <= lower_html.size() ? lower_html.find(open, from) : std::string_view::npos;
  while (at != std::string_view::npos) {
    const size_t after = at + open.size();
    if (after < lower_html.size() &&
        (is_space(lower_html[after]) || lower_html[after] == '/' || lower_html[after] == '>')) {
      break;
    }
    at = lower_html.find(open, at + 1);
  }
  if (at == std::string_view::npos) return std::nullopt;
  // The ">" that ends the opening tag after its name; one inside a quoted value does not.
  const std::optional<size_t> end = find_tag_end(lower_html, at + open.size() - 1);
  if (!end) return std::nullopt;
  return std::pair{at, *end + 1};
}

std::optional<std::string> element_text(std::string_view html, std::string_view lower_html,
                                        std::string_view name) {
  const auto tag = find_tag(lower_html, name, 0);
  if (!tag) return std::nullopt;
  const size_t content = tag->second;
  const size_t close = lower_html.find("</" + std::string(name), content);
  if (close == std::string_view::npos) return std::nullopt;
  return text::collapse_white_space(strip_tags_and_unescape(html.substr(content, close - content)));
}

std::string strip_tags_and_unescape(std::string_view html) {
  std::string out;
  int depth = 0;
  for (const char c : html) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      depth = depth > 0 ? depth - 1 : 0;
    } else if (depth == 0) {
      out += c;
    }
  }
  return html::replace_entities(std::move(out), html::kPageTextEntities);
}

std::string summarize_text(std::string_view text_value, size_t max_chars) {
  std::string collapsed = text::collapse_white_space(text_value);
  if (text::char_count(collapsed) <= max_chars) return collapsed;
  std::string kept = text::utf8_prefix_chars(collapsed, max_chars);
  const size_t blank = kept.rfind(' ');
  if (blank != std::string::npos &&
      text::char_count(std::string_view(kept).substr(0, blank)) > max_chars / 2) {
    kept.resize(blank);
  }
  return std::string(text::trim(kept));
}

std::optional<int> hex_digit_times_17(char c) {
  if (c >= '0' && c <= '9') return (c - '0') * 17;
  if (c >= 'a' && c <= 'f') return (c - 'a' + 10) * 17;
  if (c >= 'A' && c <= 'F') return (c - 'A' + 10) * 17;
  return std::nullopt;
}

std::optional<Rgb> parse_css_rgb(std::string_view value) {
  value = text::trim(value);
  if (value.starts_with('#')) {
    const std::string_view hex = text::trim(value.substr(1));
    const auto digit = [](char c) -> std::optional<int> {
      const auto v = hex_digit_times_17(c);
      return v ? std::optional<int>(*v / 17) : std::nullopt;
    };
    if (hex.size() == 3) {
      const auto r = hex_digit_times_17(hex[0]), g = hex_digit_times_17(hex[1]),
                 b = hex_digit_times_17(hex[2]);
      if (!r || !g || !b) return std::nullopt;
      return Rgb{static_cast<uint8_t>(*r), static_cast<uint8_t>(*g), static_cast<uint8_t>(*b)};
    }
    if (hex.size() < 6) return std::nullopt;
    int parts[3];
    for (int i = 0; i < 3; ++i) {
      const auto hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
      if (!hi || !lo) return std::nullopt;
      parts[i] = *hi * 16 + *lo;
    }
    return Rgb{static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]),
               static_cast<uint8_t>(parts[2])};
  }
  const std::string lower = text::ascii_lower(value);
  if (!lower.starts_with("rgb")) return std::nullopt;
  const size_t open = lower.find('(');
  if (open == std::string::npos) return std::nullopt;
  const size_t close = lower.find(')', open + 1);
  if (close == std::string::npos) return std::nullopt;
  const std::string_view inside = std::string_view(lower).substr(open + 1, close - open - 1);
  std::vector<double> numbers;
  size_t start = 0;
  for (size_t i = 0; i <= inside.size(); ++i) {
    const bool sep = i == inside.size() || inside[i] == ',' || inside[i] == '/' || is_space(inside[i]);
    if (!sep) continue;
    std::string piece(text::trim(inside.substr(start, i - start)));
    start = i + 1;
    while (!piece.empty() && piece.back() == '%') piece.pop_back();
    if (piece.empty()) continue;
    char* end = nullptr;
    const double v = std::strtod(piece.c_str(), &end);
    if (end == piece.c_str() || *end != '\0' || !std::isfinite(v)) continue;
    numbers.push_back(v);
  }
  if (numbers.size() < 3) return std::nullopt;
  const auto channel = [](double v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); };
  return Rgb{channel(numbers[0]), channel(numbers[1]), channel(numbers[2])};
}

bool is_page_quality_report(const nlohmann::json& value) {
  return value.is_object() && (value.contains("ok") || value.contains("unavailable"));
}

PageQualityReport unavailable_page_quality_report(std::string reason) {
  PageQualityReport report;
  report.unavailable = std::move(reason);
  return report;
}

std::string report_string(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<bool> report_bool(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? std::optional<bool>(it->get<bool>()) : std::nullopt;
}

std::optional<double> report_number(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
}

std::optional<size_t> find_tag_end(std::string_view html, size_t open) {
  char quote = 0;
  for (size_t i = open + 1; i < html.size(); ++i) {
    const char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::nullopt;
}

bool page_uses_canvas_or_3d(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (std::string_view mark : {"<canvas", "getcontext(", "webgl", "three.js", "three.min", "three.module",
                                "threejs", "babylon", "pixi.js"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace sivo::operator_::verify
