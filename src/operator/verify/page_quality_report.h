// The page-quality probe's findings as the operator reads them: the defects per page with their
// readable element names, the contrast figures where a colour pair was measured, and the reason
// when the probe gave no verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sivo::operator_::verify {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Where the text colour of a contrast defect is written.
struct ColourSource {
  std::string kind;  // "inline_style", "var", "rule", "translucent" or "unknown"
  std::string name, value;
  bool safe = false, in_html = false;
  bool operator==(const ColourSource&) const = default;
};

struct ContrastData {
  Rgb fg, bg;
  int need = 45;  // the required ratio in tenths, 10..210
  ColourSource source;
  bool operator==(const ContrastData&) const = default;
};

struct PageDefect {
  std::string path;  // relative to the first page's folder; "the page" when not given
  std::string code;
  std::string element;  // "the page" when not given
  std::string detail, fix;
  bool scripted = false;
  std::optional<ContrastData> contrast;
  bool operator==(const PageDefect&) const = default;
};

struct PageQualityReport {
  std::vector<PageDefect> defects;
  std::optional<std::string> unavailable;  // present when the probe gave no verdict
  size_t pages = 0;
};

}  // namespace sivo::operator_::verify
