#include "operator/verify/failure_kinds.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <vector>

#include "core/text.h"
#include "operator/text/small_text.h"
#include "operator/verify/region_edit.h"

namespace sivo::operator_::verify {

namespace {

template <size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return contains(hay, n); });
}

struct Kind {
  std::string_view code;
  std::array<std::string_view, 2> phrases;  // an empty second phrase matches nothing
};

// The gameplay failure kinds in the order they are tested.
constexpr std::array<Kind, 11> kKinds{{
    {"runtime-js-error", {"js errors during play", "runtime_js_error"}},
    {"playable-state-unverified", {"stuck on game-over at load", "playable_state_unverified"}},
    {"canvas-blank", {"canvas renders blank", "canvas_blank"}},
    {"input-liveness-unverified", {"no response to input", "input_liveness_unverified"}},
    {"game-not-sustained-playable", {"game_not_sustained_playable", ""}},
    {"instant-terminal", {"instant_terminal", ""}},
    {"visible-control-no-effect", {"visible_control_no_effect", ""}},
    {"control-unclickable", {"control_unclickable", ""}},
    {"missing-hud", {"no visible hud", ""}},
    {"verifier-error", {"gameplay verifier error", "verifier_error"}},
    {"verifier-unavailable", {"gameplay verifier unavailable", "verifier_unavailable"}},
}};

bool names_kind(std::string_view lower, const Kind& kind) {
  return std::ranges::any_of(kind.phrases,
                             [&](std::string_view p) { return !p.empty() && contains(lower, p); });
}

// The failure prefixes of the gates that run the gameplay verifier, tried in this order.
constexpr std::array<std::string_view, 4> kGatePrefixes{
    "artifact failed final gameplay verification: ",
    "built-in deterministic gameplay verifier failed: ",
    "deterministic game gate failed after model-authored verifier passed: ",
    "final deterministic game gate failed: ",
};

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

std::string join_first(const std::vector<std::string>& ws, size_t n) {
  std::string out;
  for (size_t i = 0; i < std::min(n, ws.size()); ++i) out += (i ? " " : "") + ws[i];
  return out;
}

}  // namespace

bool is_js_runtime_error(std::string_view failure) {
  static constexpr std::array<std::string_view, 21> kMarkers{"js errors on load",
                                                             "js errors during play",
                                                             "runtime_js_error",
                                                             "pageerror",
                                                             "typeerror",
                                                             "referenceerror",
                                                             "syntaxerror",
                                                             "rangeerror",
                                                             "uncaught",
                                                             "is not defined",
                                                             "is not a function",
                                                             "cannot read properties",
                                                             "unexpected token",
                                                             "unexpected end of input",
                                                             "has already been declared",
                                                             "failed to resolve module specifier",
                                                             "blocked by a null value",
                                                             "import map",
                                                             "console.error",
                                                             "window.error",
                                                             "unhandledrejection"};
  return contains_any(text::ascii_lower(failure), kMarkers);
}

std::optional<std::string> extract_gameplay_failure(std::string_view failure) {
  for (std::string_view prefix : kGatePrefixes)
    if (failure.starts_with(prefix)) return std::string(text::trim(failure.substr(prefix.size())));
  const std::string lower = text::ascii_lower(failure);
  if (std::ranges::any_of(kKinds, [&](const Kind& k) { return names_kind(lower, k); }))
    return std::string(text::trim(failure));
  return std::nullopt;
}

std::string gameplay_failure_codes(std::string_view failure) {
  const std::string lower = text::ascii_lower(failure);
  std::string out;
  for (const Kind& k : kKinds)
    if (names_kind(lower, k)) out += (out.empty() ? "" : "|") + std::string(k.code);
  return out;
}

std::optional<RuntimeErrorClass> classify_runtime_error(std::string_view failure) {
  if (!is_js_runtime_error(failure)) return std::nullopt;
  static constexpr std::array<std::string_view, 11> kLineMarkers{"syntaxerror",
                                                                 "referenceerror",
                                                                 "typeerror",
                                                                 "pageerror",
                                                                 "uncaught",
                                                                 "console.error",
                                                                 "has already been declared",
                                                                 "is not a constructor",
                                                                 "failed to resolve module specifier",
                                                                 "blocked by a null value",
                                                                 "import map"};
  std::string_view chosen = failure;
  for (std::string_view line : text::split_lines(failure))
    if (contains_any(text::ascii_lower(line), kLineMarkers)) {
      chosen = line;
      break;
    }
  std::string message = text::ascii_lower(text::trim(chosen));
  for (std::string_view cut : {std::string_view(" stack:"), std::string_view(" at line ")})
    if (const size_t at = message.find(cut); at != std::string::npos) message.resize(at);
  return RuntimeErrorClass{text::utf8_prefix_chars(message, 180), line_number_from_message(failure)};
}

std::optional<std::string> gameplay_failure_signature(std::string_view failure) {
  const auto part = extract_gameplay_failure(failure);
  if (!part) return std::nullopt;
  const std::string lower = text::ascii_lower(*part);
  std::vector<std::string> tags;
  for (const Kind& k : kKinds) {
    if (!names_kind(lower, k)) continue;
    if (k.code != "runtime-js-error") {
      tags.emplace_back(k.code);
      continue;
    }
    if (const auto cls = classify_runtime_error(*part))
      tags.push_back(fmt::format("js:{}:{}", cls->message, cls->line ? std::to_string(*cls->line) : "none"));
    else
      tags.emplace_back("runtime-js-error");
  }
  if (tags.empty()) tags.push_back(join_first(words(lower), 18));
  if (const size_t at = lower.find("profile("); at != std::string::npos)
    tags.emplace_back(text::trim(std::string_view(lower).substr(at)));
  std::string out;
  for (const auto& t : tags) out += (out.empty() ? "" : "|") + t;
  return out;
}

std::optional<std::string> gameplay_failure_focus(std::string_view failure) {
  const auto part = extract_gameplay_failure(failure);
  if (!part) return std::nullopt;
  std::string_view focus = *part;
  if (const size_t at = text::ascii_lower(focus).find("profile("); at != std::string::npos)
    focus = focus.substr(0, at);
  focus = text::trim(focus);
  while (!focus.empty() && focus.back() == ';') focus.remove_suffix(1);
  focus = text::trim(focus);
  return focus.empty() ? *part : std::string(focus);
}

std::optional<std::pair<std::string, uint8_t>> FailureSignatureTracker::track(std::string_view failure) {
  const std::string_view trimmed = text::trim(failure);
  if (trimmed.empty()) return std::nullopt;
  const auto runtime = classify_runtime_error(trimmed);
  std::string signature;
  if (auto g = gameplay_failure_signature(trimmed))
    signature = "gameplay:" + *g;
  else if (runtime)
    signature = "js:" + runtime->message;
  else
    signature = text::utf8_prefix_chars(text::ascii_lower(join_first(words(trimmed), SIZE_MAX)), 260);

  const bool seen = signature == last_ || std::ranges::find(history_, signature) != history_.end();
  repeat_ = seen ? static_cast<uint8_t>(std::min<int>(repeat_ + 1, 255)) : 1;
  last_ = signature;
  history_.push_back(signature);
  while (history_.size() > 8) history_.pop_front();

  std::string focus;
  if (auto f = gameplay_failure_focus(trimmed))
    focus = *f;
  else if (runtime)
    focus = runtime->message;
  else
    focus = join_first(words(trimmed), 24);
  return std::pair{focus, repeat_};
}

std::string escalation_note(std::string_view kind, uint32_t count) {
  if (count == 2)
    return fmt::format(
        "ESCALATION: the same {} verifier signature just repeated. Do not make another tiny variation. "
        "Replace the failing subsystem more forcefully, delete conflicting old logic inside that subsystem, "
        "and rebuild the state/handler/update/render path so this exact failure cannot survive.\n\n",
        kind);
  if (count >= 3)
    return fmt::format(
        "HARD ESCALATION: the same {} verifier signature has repeated {} times. Abandon the current "
        "failing structure for that subsystem and rebuild it from first principles. Keep working "
        "features, but fully rewrite the broken state wiring / handlers / loop / verifier-facing "
        "behavior instead of preserving it.\n\n",
        kind, count);
  return {};
}

}  // namespace sivo::operator_::verify
