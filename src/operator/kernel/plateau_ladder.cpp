#include "operator/kernel/plateau_ladder.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"
#include "operator/verify/region_edit.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::kernel {

namespace {

bool is_ascii_letter(unsigned char c) { return std::isalpha(c) != 0 && c < 128; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The value after `key` up to the next "; " or the end of the line, trimmed.
std::string value_after(std::string_view line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + key.size());
  if (const size_t end = rest.find("; "); end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(text::trim(rest));
}

void assertions_of(std::string_view text, std::vector<std::string>& out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text::trim(text.substr(start, end - start));
    if (const size_t hard = line.find(": severity=hard"); hard != std::string_view::npos) {
      out.push_back(normalize_signature_text(line.substr(0, hard), 80) +
                    "|got=" + normalize_signature_text(value_after(line, "observed="), 120) +
                    "|want=" + normalize_signature_text(value_after(line, "expected="), 120));
    } else if (line.find("self_test_failed") != std::string_view::npos ||
               line.find("self_test_not_idempotent") != std::string_view::npos) {
      out.push_back(normalize_signature_text(line, 180));
    }
    start = end + 1;
  }
}

std::string rung_brief(uint8_t rung, const std::string& region, const std::string& detail) {
  switch (rung) {
    case 1:
      return "PLATEAU_V2 FormulaLookup/domain-oracle: the SAME stable failure survived a genuine edit to " +
             region +
             ". Stop guessing. Use web_search/web_fetch or a concrete domain oracle/reference for the "
             "API/formula/rule behind this failure, then apply the referenced pattern in the implicated "
             "subsystem. Failure detail: " +
             detail;
    case 2:
      return "PLATEAU_V2 RewriteSubsystem: the SAME stable failure survived targeted repair plus "
             "lookup/oracle. "
             "Rewrite the implicated subsystem/function at " +
             region +
             " a different simpler way; delete the conflicting old path instead of layering another patch. "
             "Keep "
             "unrelated working UI intact. Failure detail: " +
             detail;
    default:
      return "PLATEAU_V2 fresh best-of-N: the SAME stable failure survived targeted edit, lookup/oracle, and "
             "subsystem rewrite. Start a fresh independent implementation attempt with a different "
             "structure. If "
             "no fresh attempt remains and this exact signature survives one more genuine repair, ship only "
             "the "
             "best honest working partial. Failure detail: " +
             detail;
  }
}

}  // namespace

std::string normalize_signature_text(std::string_view text, size_t limit) {
  std::string out;
  size_t kept = 0;
  bool pending_blank = false;
  for (size_t i = 0; i < text.size() && kept < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string piece;
    if (is_digit(c)) {
      while (i + 1 < text.size() && is_digit(static_cast<unsigned char>(text[i + 1]))) ++i;
      piece = "#";
    } else if (is_ascii_letter(c) || c == '-' || c == '.' || c == '_') {
      piece = std::string(1, static_cast<char>(std::tolower(c)));
    } else {
      pending_blank = true;
      continue;
    }
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    out += piece;
    ++kept;
  }
  return std::string(text::trim(out));
}

std::string failure_class_text(std::string_view text) {
  std::string lower = text::ascii_lower(text);
  // URLs beginning with "http" become one blank.
  for (size_t at = lower.find("http"); at != std::string::npos; at = lower.find("http", at + 1)) {
    size_t end = at;
    while (end < lower.size() && !std::isspace(static_cast<unsigned char>(lower[end]))) ++end;
    lower.replace(at, end - at, " ");
  }
  for (char& c : lower)
    if (is_digit(static_cast<unsigned char>(c)) ||
        std::string_view("()\"'/:`@").find(c) != std::string_view::npos)
      c = ' ';
  std::string joined;
  bool blank = false;
  for (char c : lower) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank && !joined.empty()) joined += ' ';
    blank = false;
    joined += c;
  }
  return std::string(text::utf8_prefix_chars(joined, 120));
}

std::vector<std::string> extract_failing_assertions(std::string_view failure_text,
                                                    std::string_view aux_text) {
  std::vector<std::string> out;
  assertions_of(failure_text, out);
  assertions_of(aux_text, out);
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > 8) out.resize(8);
  if (out.empty()) out.push_back(normalize_signature_text(failure_text, 220));
  return out;
}

std::string region_subsystem(std::string_view text, size_t start, const std::string& label) {
  auto is_ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  size_t at = std::min(start, text.size());
  for (int lines = 0; lines < 120 && at < text.size(); ++lines) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
      line.remove_prefix(1);
    for (const std::string_view keyword : {"function ", "class ", "const ", "let ", "var "}) {
      if (!line.starts_with(keyword) || line.size() == keyword.size() || !is_ident(line[keyword.size()]))
        continue;
      size_t stop = keyword.size();
      while (stop < line.size() && is_ident(line[stop])) ++stop;
      return label + ":" + std::string(keyword) +
             normalize_signature_text(line.substr(keyword.size(), stop - keyword.size()), 80);
    }
    if (line.find("__sivoSelfTest") != std::string_view::npos) return label + ":__sivoSelfTest";
    if (line.find("__sivoActions") != std::string_view::npos) return label + ":__sivoActions";
    if (line.find("addEventListener") != std::string_view::npos) return label + ":event-handler";
    at = end + 1;
  }
  return label;
}

PlateauObservation observe_plateau_failure(const std::optional<std::string>& artifact_path,
                                           const std::optional<std::string>& artifact_text,
                                           std::string_view aux_text, std::string_view failure_text) {
  PlateauObservation o;
  o.detail = providers::truncate_feedback_middle(failure_text, 600);
  o.failure_class = normalize_signature_text(failure_class_text(failure_text), 180);
  o.assertions = extract_failing_assertions(failure_text, aux_text);
  // The region the failure implicates and what it holds; without the artifact's path and text the
  // subsystem is not known.
  std::string subsystem = "unknown-subsystem";
  if (artifact_path && artifact_text) {
    const verify::FailureRegion located =
        verify::locate_failure_region(*artifact_text, *artifact_path, failure_text);
    subsystem = region_subsystem(*artifact_text, located.start, located.label);
    o.region = FailureRegion{.path = *artifact_path,
                             .label = located.label,
                             .subsystem = subsystem,
                             .start_byte = located.start,
                             .end_byte = located.end,
                             .start_line = located.start_line,
                             .end_line = located.end_line};
  }
  std::string joined;
  for (const auto& a : o.assertions) joined += (joined.empty() ? "" : " || ") + a;
  o.signature = "assertions=[" + joined + "]|console=" + o.failure_class +
                "|subsystem=" + normalize_signature_text(subsystem, 160);
  return o;
}

std::string_view plateau_rung_name(uint8_t rung) {
  switch (rung) {
    case 1:
      return "FormulaLookup/domain-oracle";
    case 2:
      return "RewriteSubsystem";
    case 3:
      return "fresh best-of-N";
    default:
      return "TargetedEdit";
  }
}

std::string describe_failure_region(const std::optional<FailureRegion>& region) {
  if (!region) return "the implicated failure region";
  return region->path + " lines " + std::to_string(region->start_line) + "-" +
         std::to_string(region->end_line) + " (" + region->subsystem + ")";
}

void reset_plateau_state(PlateauLadderState& state) { state = PlateauLadderState{}; }

PlateauStep step_plateau_ladder(PlateauLadderState& state, PlateauObservation observation,
                                bool region_touched) {
  bool shrinking = false;
  if (state.signature && !observation.assertions.empty() &&
      observation.assertions.size() < state.assertions.size()) {
    shrinking = std::ranges::all_of(observation.assertions, [&](const std::string& a) {
      return std::ranges::find(state.assertions, a) != state.assertions.end();
    });
  }
  if (!state.signature || *state.signature != observation.signature || shrinking) {
    state.signature = observation.signature;
    state.detail = std::move(observation.detail);
    state.failure_class = std::move(observation.failure_class);
    state.assertions = std::move(observation.assertions);
    state.region = std::move(observation.region);
    state.rung = 0;
    state.untouched_repeats = 0;
    return {
        .outcome = PlateauStep::Outcome::activated,
        .brief = "PLATEAU_V2 TargetedEdit: stable failure signature is now active. Failure class: " +
                 state.failure_class + ". Implicated region: " + describe_failure_region(state.region) +
                 ". Make one real byte-level repair INSIDE that region that directly addresses the failing "
                 "assertion/console class; do not keep inspecting and do not polish unrelated code. Failure "
                 "detail: " +
                 state.detail,
        .rung = 0};
  }
  if (region_touched) {
    state.untouched_repeats = 0;
  } else {
    state.untouched_repeats =
        state.untouched_repeats == UINT32_MAX ? UINT32_MAX : state.untouched_repeats + 1;
    if (state.untouched_repeats < 3)
      return {
          .outcome = PlateauStep::Outcome::waiting,
          .brief =
              "PLATEAU_V2 is waiting on a genuine " + std::string(plateau_rung_name(state.rung)) +
              " repair for the SAME failure signature, but the last byte-diff did not touch " +
              describe_failure_region(state.region) +
              ". Do not count inspection or unrelated edits as progress. Touch the implicated region with "
              "the current strategy, then it will be re-verified. Failure detail: " +
              state.detail,
          .rung = state.rung};
  }
  if (state.rung >= 3) return {.outcome = PlateauStep::Outcome::exhausted, .brief = std::nullopt, .rung = 3};
  state.untouched_repeats = 0;
  state.rung = static_cast<uint8_t>(state.rung + 1);
  state.detail = std::move(observation.detail);
  state.failure_class = std::move(observation.failure_class);
  state.assertions = std::move(observation.assertions);
  if (observation.region) state.region = std::move(observation.region);
  return {.outcome = PlateauStep::Outcome::advanced,
          .brief = rung_brief(state.rung, describe_failure_region(state.region), state.detail),
          .rung = state.rung};
}

bool plateau_region_touched(const std::optional<std::string>& before, const std::optional<std::string>& after,
                            const PlateauLadderState& state) {
  if (!before || !after) return before.has_value() != after.has_value();
  if (*before == *after) return false;
  if (before->empty() || !state.region) return true;
  const std::string& b = *before;
  const std::string& a = *after;
  size_t prefix = 0;
  while (prefix < b.size() && prefix < a.size() && b[prefix] == a[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < b.size() - prefix && suffix < a.size() - prefix &&
         b[b.size() - 1 - suffix] == a[a.size() - 1 - suffix])
    ++suffix;
  const uint64_t changed_end = b.size() - suffix;
  const auto sat_add = [](uint64_t x, uint64_t y) { return x > UINT64_MAX - y ? UINT64_MAX : x + y; };
  return prefix <= sat_add(state.region->end_byte, 64) &&
         sat_add(changed_end, 64) >= state.region->start_byte;
}

}  // namespace sivo::operator_::kernel
