#include "operator/execute/verified_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "core/text.h"
#include "core/text_scan.h"
#include "core/whole_file.h"
#include "operator/text/request/shapes.h"

namespace sivo::operator_::execute {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kEditWords = {"edit", "modify", "change", "update",
                                                        "fix",  "add",    "replace"};
constexpr std::array<std::string_view, 4> kDefinitionMarkers = {"defining ", "defined in ", "function ",
                                                                "method "};

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

void sort_once(std::vector<std::string>& items) {
  std::ranges::sort(items);
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// Digits with at most one decimal point between or after them: "15", "7.5".
bool decimal_number(std::string_view text) {
  if (text.empty() || text.front() == '.') return false;
  bool point = false;
  for (char c : text) {
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool asks_for_edit(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  return std::ranges::any_of(kEditWords,
                             [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::vector<std::string> requested_edit_symbols(std::string_view request) {
  std::vector<std::string> out = extract_named_symbols(request);
  // The lower-cased text has the request's byte offsets, so the name is taken from the request as
  // written.
  const std::string lower = text::ascii_lower(request);
  for (std::string_view marker : kDefinitionMarkers)
    for (size_t at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + 1)) {
      size_t end = at + marker.size();
      const size_t begin = end;
      while (end < request.size() && identifier_char(request[end])) ++end;
      const std::string_view name = request.substr(begin, end - begin);
      if (name.size() >= 3 &&
          std::ranges::any_of(name, [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
        out.emplace_back(name);
    }
  sort_once(out);
  return out;
}

std::vector<std::string> requested_percent_literals(std::string_view request) {
  std::vector<std::string> out;
  constexpr std::string_view kTrimmed = "(),.:;";
  for (std::string_view word : text::split_whitespace(request)) {
    while (!word.empty() && kTrimmed.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kTrimmed.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    if (!word.ends_with('%')) continue;
    const std::string_view number = word.substr(0, word.size() - 1);
    if (!decimal_number(number)) continue;
    out.push_back(fmt::format("{}%", number));
    out.push_back(fmt::format("{:.2f}", 1.0 + std::stod(std::string(number)) / 100.0));
  }
  sort_once(out);
  return out;
}

std::optional<std::string> file_with_requested_edit(std::string_view request,
                                                    const std::vector<std::string>& touched,
                                                    const fs::path& root) {
  if (touched.empty() || !asks_for_edit(request)) return std::nullopt;
  const std::vector<std::string> symbols = requested_edit_symbols(request);
  const std::vector<std::string> literals = requested_percent_literals(request);
  auto holds_one = [](const std::string& content, const std::vector<std::string>& wanted) {
    return wanted.empty() || std::ranges::any_of(wanted, [&](const std::string& w) {
             return content.find(w) != std::string::npos;
           });
  };
  for (const auto& file : touched) {
    const fs::path path = fs::path(file).is_absolute() ? fs::path(file) : root / file;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    const std::optional<std::string> content = read_whole_file(path);
    if (!content) continue;
    if (holds_one(*content, symbols) && holds_one(*content, literals)) return file;
  }
  return std::nullopt;
}

}  // namespace sivo::operator_::execute
