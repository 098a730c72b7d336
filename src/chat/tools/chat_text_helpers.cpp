#include "chat/tools/chat_text_helpers.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat::tools {

namespace {

constexpr std::array<std::string_view, 12> kMemoryDenials = {
    "can't access my internal memory",      "cannot access my internal memory",
    "can't access internal memory",         "cannot access internal memory",
    "can't access my memory",               "cannot access my memory",
    "can't recall specific conversations",  "cannot recall specific conversations",
    "can't remember previous conversations", "cannot remember previous conversations",
    "unless i'm using a local memory file", "unless i am using a local memory file",
};

constexpr std::array<std::pair<char32_t, char32_t>, 14> kSpacelessRanges = {{
    {0x0E01, 0x0E4E}, {0x0E81, 0x0ECD}, {0x0F40, 0x0FBC}, {0x1000, 0x109F}, {0x1780, 0x17D3},
    {0x2E80, 0x2EFF}, {0x3005, 0x3007}, {0x3040, 0x30FF}, {0x31F0, 0x31FF}, {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}, {0xFF66, 0xFF9D}, {0x20000, 0x2FA1F},
}};

bool is_alnum_char(char32_t cp) { return u_isalnum(static_cast<UChar32>(cp)) != 0; }

// Splits on white space and joins the words with single spaces.
std::string single_spaced(std::string_view text) {
  std::string out;
  for (auto word : text::split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

}  // namespace

bool denies_memory_access(std::string_view text) {
  const std::string lower = text::to_lower(text);
  return std::any_of(kMemoryDenials.begin(), kMemoryDenials.end(),
                     [&](std::string_view phrase) { return text::contains(lower, phrase); });
}

std::string normalize_for_overlap(std::string_view text) {
  const std::string lower = text::to_lower(text);
  std::string mapped;
  mapped.reserve(lower.size());
  for (const auto& ch : text::decode_chars(lower)) {
    if (is_alnum_char(ch.cp) || text::is_unicode_space(ch.cp)) {
      mapped.append(lower, ch.offset, ch.size);
    } else {
      mapped += ' ';
    }
  }
  return single_spaced(mapped);
}

std::string keep_alnum_and_space(std::string_view text) {
  const std::string valid = text::lossy_utf8(text);
  std::string kept;
  kept.reserve(valid.size());
  for (const auto& ch : text::decode_chars(valid)) {
    if (is_alnum_char(ch.cp) || text::is_unicode_space(ch.cp)) kept.append(valid, ch.offset, ch.size);
  }
  return text::to_lower(single_spaced(kept));
}

bool is_spaceless_script_char(char32_t cp) {
  return std::any_of(kSpacelessRanges.begin(), kSpacelessRanges.end(),
                     [cp](const auto& range) { return cp >= range.first && cp <= range.second; });
}

bool has_spaceless_script(std::string_view text) {
  const auto chars = text::decode_chars(text);
  return std::any_of(chars.begin(), chars.end(), [](const auto& ch) { return is_spaceless_script_char(ch.cp); });
}

std::vector<std::string> script_units(std::string_view text) {
  const std::string normal = normalize_for_overlap(text);
  std::vector<std::string> units;
  std::string word;
  size_t word_chars = 0;
  std::vector<std::string_view> run;
  auto end_word = [&] {
    if (word_chars > 2) units.push_back(word);
    word.clear();
    word_chars = 0;
  };
  auto end_run = [&] {
    if (run.size() == 1) {
      units.emplace_back(run.front());
    } else {
      for (size_t i = 0; i + 1 < run.size(); ++i) units.push_back(std::string(run[i]) + std::string(run[i + 1]));
    }
    run.clear();
  };
  const std::string_view view = normal;
  for (const auto& ch : text::decode_chars(view)) {
    const auto piece = view.substr(ch.offset, ch.size);
    if (is_spaceless_script_char(ch.cp)) {
      end_word();
      run.push_back(piece);
      continue;
    }
    end_run();
    if (text::is_unicode_space(ch.cp)) {
      end_word();
    } else {
      word.append(piece);
      ++word_chars;
    }
  }
  end_word();
  end_run();
  return units;
}

float text_overlap_ratio(std::string_view a, std::string_view b) {
  const auto units_a = script_units(a);
  const auto units_b = script_units(b);
  if (units_a.empty() || units_b.empty()) return 0.0F;
  const std::set<std::string> set_a(units_a.begin(), units_a.end());
  const std::set<std::string> set_b(units_b.begin(), units_b.end());
  const auto& smaller = set_a.size() <= set_b.size() ? set_a : set_b;
  const auto& larger = set_a.size() <= set_b.size() ? set_b : set_a;
  size_t shared = 0;
  for (const auto& unit : smaller) shared += larger.count(unit);
  return static_cast<float>(shared) / static_cast<float>(smaller.size());
}

std::vector<SubGoal> default_goal_plan(std::string_view objective) {
  const std::string lower = text::to_lower(objective);
  std::vector<std::string> steps;
  if (text::contains(lower, "tip") && text::contains(lower, "calculator")) {
    steps = {fmt::format("Build a self-contained tip calculator web page for the objective: {}", objective),
             "Provide bill amount and tip percentage inputs, plus a clear calculate action",
             "Calculate and display tip amount and total amount; for a $100 bill at 20%, show $20 tip and $120 "
             "total",
             "Verify the page in a browser with sample inputs and report the HTML artifact path"};
  } else {
    steps = {fmt::format("Define acceptance criteria for the objective: {}", objective),
             fmt::format("Build or change the smallest complete artifact that satisfies: {}", objective),
             fmt::format("Verify the result against the objective with real evidence: {}", objective),
             "Report the artifact, verification, and any remaining limits"};
  }
  std::vector<SubGoal> plan;
  for (auto& step : steps) plan.push_back({.description = std::move(step), .status = "pending"});
  return plan;
}

}  // namespace sivo::chat::tools
