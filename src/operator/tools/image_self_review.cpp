#include "operator/tools/image_self_review.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "operator/run/run_context.h"
#include "operator/text/request/words.h"

namespace sivo::operator_ {
namespace {

constexpr size_t kExpectedTextChars = 120;

// Where a task says which words go into the picture, in the order they are tried.
constexpr std::array<std::string_view, 10> kTextCues = {"with the text ", "that says ", "saying ",
                                                       "text saying ",    "text reads ", "reading ",
                                                       "title ",          "headline ",   "words ",
                                                       "lettering "};

// Kinds of picture whose task is worth a look even when it names no words.
constexpr std::array<std::string_view, 20> kPictureKinds = {
    "image",        "poster", "logo",          "banner",  "thumbnail", "flyer",  "album cover",
    "book cover",   "cover art", "illustration", "icon",  "graphic",   "mockup", "sticker",
    "label",        "texture", "sprite",       "wallpaper", "advertisement", "ad "};

// What the model reads once the run's picture reviews are used up: keep the words out of the
// diffusion prompt rather than retrying blind.
constexpr std::string_view kReviewBudgetExhausted =
    "\n\n[image_self_review] critique_budget_exhausted=true; The operator already used the bounded vision "
    "review budget for this task. Stop blind diffusion retries. If text is still not reliably legible, keep "
    "converging with deterministic text as an overlay/composition step instead of asking SDXL to spell it "
    "again.";

constexpr std::string_view kLetteringAdvice =
    ". If required text is garbled, misspelled, cut off, or wrong, DO NOT retry the same prompt. Shorten and "
    "quote the EXACT text, add 'clear legible correctly-spelled typography', reduce competing detail, or "
    "compose the text as a clean overlay; then regenerate.";

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

std::optional<std::string> accepted(std::string_view piece) {
  if (!is_plausible_expected_text(piece)) return std::nullopt;
  return text::utf8_prefix_chars(piece, kExpectedTextChars);
}

std::optional<std::string> quoted_text(std::string_view core) {
  for (const char quote : {'"', '\'', '`'}) {
    const size_t open = core.find(quote);
    if (open == std::string_view::npos) continue;
    std::string_view rest = core.substr(open + 1);
    rest = rest.substr(0, rest.find(quote));
    if (auto text = accepted(text::trim(rest))) return text;
  }
  return std::nullopt;
}

std::optional<std::string> cued_text(std::string_view core) {
  const std::string lower = text::ascii_lower(core);
  for (const std::string_view cue : kTextCues) {
    const size_t at = lower.find(cue);
    if (at == std::string::npos) continue;
    std::string_view rest = core.substr(at + cue.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '-' ||
                             rest.front() == ':'))
      rest.remove_prefix(1);
    rest = text::trim(rest.substr(0, rest.find_first_of("\r\n,.;")));
    while (!rest.empty() && is_quote(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_quote(rest.back())) rest.remove_suffix(1);
    if (auto text = accepted(rest)) return text;
  }
  return std::nullopt;
}

}  // namespace

bool is_plausible_expected_text(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.size() < 2 || t.size() > 140) return false;
  if (std::none_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
    return false;
  return text::ascii_lower(t).find("http") == std::string::npos;
}

std::optional<std::string> expected_picture_text(std::string_view core) {
  if (auto text = quoted_text(core)) return text;
  return cued_text(core);
}

bool names_picture_kind(std::string_view lower) {
  return std::any_of(kPictureKinds.begin(), kPictureKinds.end(),
                     [lower](std::string_view kind) { return lower.find(kind) != std::string_view::npos; });
}

std::string image_self_review_note(const ImageReviewRecord& record) {
  const auto yes_no = [](bool v) { return v ? "true" : "false"; };
  return "\n\n[image_self_review] text_seen=" + dump_json(nlohmann::json(record.text_seen)) +
         "; legible=" + yes_no(record.legible) + "; matches_intent=" + yes_no(record.matches_intent) +
         "; quality_ok=" + yes_no(record.quality_ok) + "; issues=" + dump_json(nlohmann::json(record.issues)) +
         std::string(kLetteringAdvice);
}

void append_image_self_review(ToolNode& node, ImageReviewBudget& budget, std::string& result,
                              const std::filesystem::path& image, std::string_view task,
                              std::string_view words) {
  const std::optional<std::string> expected = expected_picture_text(words);
  if (!expected && !names_picture_kind(text::ascii_lower(words))) return;
  switch (budget.take(image)) {
    case ImageReviewBudget::Turn::already_reviewed:
      return;
    case ImageReviewBudget::Turn::exhausted:
      result += kReviewBudgetExhausted;
      return;
    case ImageReviewBudget::Turn::review:
      break;
  }
  if (const auto record = node.request_vision_image_review(image, expected, std::string(task)))
    result += image_self_review_note(*record);
}

}  // namespace sivo::operator_
