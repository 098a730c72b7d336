#include "operator/builder/repair_session.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "operator/builder/build_prompt_pieces.h"
#include "operator/builder/page_io.h"
#include "operator/builder/strict_gate.h"
#include "operator/builder/walkthrough_gates.h"
#include "operator/verify/failure_kinds.h"
#include "operator/verify/region_edit.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using verify::FailureRegion;

namespace {

constexpr size_t kLineCap = 50;
constexpr std::string_view kExhausted = "REPAIR_SESSION_EXHAUSTED_RARE_FULL_FILE_RESET: ";

constexpr std::string_view kSystem =
    "You are inside a same-artifact RepairSession for one HTML game/app artifact. Return ONLY the "
    "replacement "
    "for the selected region, not the whole file. Preferred shape is strict JSON with line_start, line_end, "
    "and "
    "replacement. If JSON is impossible, return exactly one Claude-style SEARCH/REPLACE block whose SEARCH "
    "text "
    "appears once inside the selected region. Fix the concrete observation while preserving every working "
    "structure outside the selected region. Never declare success yourself; the browser/play gate is the "
    "only "
    "arbiter. No markdown, no commentary, no tool calls, no placeholders.";

std::vector<std::string> declared_top_level_names(std::string_view text, size_t limit) {
  std::vector<std::string> out;
  for (std::string_view line : text::split_lines(text)) {
    if (out.size() == limit) break;
    line = text::trim(line);
    for (std::string_view prefix : {"const ", "let ", "var ", "function "}) {
      if (!line.starts_with(prefix)) continue;
      const std::string_view rest = line.substr(prefix.size());
      size_t n = 0;
      while (n < rest.size() &&
             (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_' || rest[n] == '$'))
        ++n;
      if (n > 0) {
        out.emplace_back(rest.substr(0, n));
        break;
      }
    }
  }
  return out;
}

std::string or_none(const std::vector<std::string>& items, std::string_view sep) {
  return items.empty() ? std::string("(none detected)") : page_io::joined(items, sep);
}

// The byte offset where line `line` (from 1) of the text starts; the text's end past its last line.
size_t line_start_offset(std::string_view text, size_t line) {
  size_t at = 0;
  for (size_t n = 1; n < line && at < text.size(); ++n) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return text.size();
    at = nl + 1;
  }
  return at;
}

// The region a step patches for an observation: where the failure most likely lives. When that
// is wider than the cap (a page whose hooks the selector cannot bound) and the observation names
// the line a script error was thrown at, the top-level declaration around that line instead, so a
// thrown error in a small function is still patched in place.
FailureRegion session_region(std::string_view text, const std::string& path, std::string_view observation) {
  FailureRegion r = verify::locate_failure_region(text, path, observation);
  if (r.end_line - std::min(r.start_line, r.end_line) < kLineCap) return r;
  const std::optional<verify::RuntimeErrorClass> error = verify::classify_runtime_error(observation);
  const std::optional<size_t> line = verify::line_number_from_message(observation);
  if (!error || !line) return r;
  const auto decl = verify::top_level_declaration_at(text, line_start_offset(text, *line));
  if (!decl) return r;
  std::optional<FailureRegion> at_error =
      verify::make_region(text, path, "script-error", decl->first, decl->second, observation);
  if (!at_error || at_error->end_line - at_error->start_line >= kLineCap) return r;
  return *at_error;
}

struct Session {
  std::string working, observation;
  std::optional<std::string> previous;
  std::optional<FailureRegion> region;
  uint32_t same = 0, widened = 0;
};

std::string exhausted_message(const Session& s, std::string_view reason) {
  return fmt::format(
      "{}{}. Bounded same-artifact repair used {} same-region attempt(s) and {} widened-region attempt(s); "
      "no "
      "further widening is allowed.\n{}",
      kExhausted, reason, s.same, s.widened, build_anti_regression_notes(s.working, s.observation));
}

std::string lines_of(const FailureRegion& r) {
  return fmt::format("{} lines {}-{}", r.label, r.start_line, r.end_line);
}

struct StepOutcome {
  enum class Kind { passed, syntax_rejected, still_failing, rejected } kind;
  std::string text;         // passed/still failing: the candidate; syntax: the error; rejected: why
  std::string gate;         // still failing: the gate's text
  std::string replacement;  // syntax rejected / still failing
};

asio::awaitable<StepOutcome> region_step(WebRepairPorts& ports, const RepairSessionRequest& req, Session& s,
                                         const FailureRegion& r, bool widen) {
  const std::string context = verify::collect_region_symbol_context(s.working, r, s.observation);
  const std::string previous =
      s.previous
          ? "\nPrevious replacement text from the immediately previous attempt (correct this selected-region "
            "replacement; do not repeat the same syntax or gate failure):\n" +
                providers::truncate_feedback_middle(*s.previous, 8000) + "\n"
          : std::string();
  const std::string user = fmt::format(
      "Task:\n{}\n\nTarget path: {}\nRepairSession action: {}\nSelected editable region: {}\n\nLatest "
      "observation "
      "from the strict verify-only gate or syntax guard:\n{}\n{}\nExpected transition(s) that must become "
      "true:\n{}\n\nDeterministic repair directive for this failure class:\n{}\n\nRead-only referenced symbol "
      "definitions/context:\n{}\n\nCurrent selected editable region (replace exactly this text):\n\n{}\n\n{}"
      "\n\nReplace ONLY this selected region. Do not return a complete HTML document.",
      req.task, req.path.string(), widen ? "widened enclosing region" : "same selected region", lines_of(r),
      clip_verifier_feedback(s.observation), previous, gameplay_failure_hints(s.observation),
      runtime_failure_directives(s.observation), context,
      r.text, verify::format_region_repair_instructions(r));
  const json body = repair_request(req.model, std::string(kSystem), user, widen ? 0.28 : 0.18,
                                   region_reply_tokens(r.text.size()));
  auto calling = ports.call_model(body);
  auto reply = co_await std::move(calling);
  if (!reply)
    co_return StepOutcome{StepOutcome::Kind::rejected,
                          "model call failed during RepairSession region step: " + reply.error().message};
  auto edit = verify::apply_search_replace_edit(model_reply_text(*reply), r);
  if (auto* err = std::get_if<std::string>(&edit))
    co_return StepOutcome{StepOutcome::Kind::rejected,
                          "could not parse selected-region replacement: " + *err};
  const std::string replacement = std::get<verify::RegionEdit>(edit).replacement;
  auto spliced = verify::validate_repair_region(s.working, r, replacement);
  if (auto* err = std::get_if<verify::RegionEditFailure>(&spliced))
    co_return StepOutcome{StepOutcome::Kind::rejected,
                          "selected-region replacement could not be applied: " + err->message};
  const std::string candidate = std::get<std::string>(std::move(spliced));
  if (auto syntax = first_inline_script_syntax_error(candidate))
    co_return StepOutcome{StepOutcome::Kind::syntax_rejected, *syntax, "", replacement};
  if (!page_io::write_text(req.path, candidate))
    co_return StepOutcome{StepOutcome::Kind::rejected,
                          "could not write syntactically valid RepairSession candidate to disk"};
  if (req.changed_files &&
      std::ranges::find(*req.changed_files, req.path.string()) == req.changed_files->end())
    req.changed_files->push_back(req.path.string());
  emit_page_change(ports, req.path, s.working, candidate);
  auto gating = run_strict_clean_gate(ports, req.path, req.three_d, req.game);
  const StrictGateOutcome gate = co_await std::move(gating);
  if (gate.passed) co_return StepOutcome{StepOutcome::Kind::passed, candidate};
  co_return StepOutcome{StepOutcome::Kind::still_failing, candidate, gate.text, replacement};
}

void trace(WebRepairPorts& ports, const Session& s, const FailureRegion& r, bool widen, size_t base_bytes) {
  ports.emit(json{{"type", "op_trace"},
                  {"scope", "repair_session"},
                  {"action", widen ? "widen_region" : "patch_same_region"},
                  {"observation", clip_verifier_feedback(s.observation)},
                  {"region_label", r.label},
                  {"line_start", r.start_line},
                  {"line_end", r.end_line},
                  {"attempts_same_region", s.same},
                  {"attempts_widened_region", s.widened},
                  {"base_bytes", base_bytes},
                  {"working_bytes", s.working.size()}});
}

}  // namespace

int64_t region_reply_tokens(size_t region_bytes) {
  return std::clamp<int64_t>(static_cast<int64_t>(region_bytes / 3), 1200, 8000);
}

std::string build_anti_regression_notes(std::string_view text, std::string_view failure) {
  std::vector<std::string> ids;
  for (size_t at = text.find("<canvas"); at != std::string_view::npos; at = text.find("<canvas", at + 7)) {
    const size_t close = text.find('>', at);
    const std::string_view tag =
        text.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at);
    const size_t id = tag.find("id=");
    if (id == std::string_view::npos || id + 3 >= tag.size()) continue;
    const char quote = tag[id + 3];
    if (quote != '"' && quote != '\'') continue;
    const size_t end = tag.find(quote, id + 4);
    if (end != std::string_view::npos) ids.emplace_back(tag.substr(id + 4, end - id - 4));
  }
  std::string loop = "no requestAnimationFrame line detected";
  std::vector<std::string> handlers;
  bool loop_found = false;
  for (std::string_view line : text::split_lines(text)) {
    if (!loop_found && line.find("requestAnimationFrame") != std::string_view::npos) {
      loop = text::utf8_prefix_chars(text::trim(line), 180);
      loop_found = true;
    }
    if (handlers.size() < 12 && line.find("addEventListener") != std::string_view::npos &&
        std::ranges::any_of(std::array<std::string_view, 5>{"keydown", "keyup", "click", "pointer", "mouse"},
                            [&](std::string_view w) { return line.find(w) != std::string_view::npos; }))
      handlers.push_back(text::utf8_prefix_chars(text::trim(line), 180));
  }
  std::string signature;
  if (const auto cls = verify::classify_runtime_error(failure))
    signature = cls->message + (cls->line ? " at line " + std::to_string(*cls->line) : std::string());
  else
    signature = providers::truncate_feedback_middle(failure, 4000);
  return fmt::format(
      "ANTI-REGRESSION NOTES FOR RARE FULL-FILE RESET:\n- canvas id(s): {}\n- declared globals/functions: "
      "{}\n- active loop line: {}\n- input handlers: {}\n- last failure signature: {}",
      or_none(ids, ", "), or_none(declared_top_level_names(text, 24), ", "), loop, or_none(handlers, " | "),
      signature);
}

asio::awaitable<RepairSessionOutcome> run_repair_session(WebRepairPorts& ports, RepairSessionRequest req) {
  using Kind = RepairSessionOutcome::Kind;
  Session s{.working = req.base_text, .observation = req.observation};
  if (html_looks_truncated(req.base_text) || text::trim(req.base_text).size() < 512)
    co_return RepairSessionOutcome{
        Kind::exhausted,
        std::string(kExhausted) +
            "same-artifact repair base is structurally incomplete, so a named full-file reset is "
            "allowed.\n" +
            build_anti_regression_notes(s.working, s.observation)};
  page_io::thinking(
      ports,
      "Starting same-artifact RepairSession: patching the current artifact until the strict gate passes.");
  for (;;) {
    if (page_io::cancelled(ports))
      co_return RepairSessionOutcome{Kind::cancelled, "build cancelled by the user"};
    const bool widen = s.same >= 3;
    if (widen && s.widened > 0)
      co_return RepairSessionOutcome{
          Kind::exhausted,
          exhausted_message(
              s, "bounded same-region retries and the single modest widen attempt were exhausted")};
    std::optional<FailureRegion> r;
    if (widen) {
      if (!s.region)
        co_return RepairSessionOutcome{
            Kind::exhausted,
            exhausted_message(s, "same-region retries exhausted before any selected region was recorded")};
      // The enclosing declaration is searched at line starts; when none holds the region (a script
      // indented inside its tag, say), the lookup that reads the script's own indentation may
      // still find its top-level block.
      auto span = enclosing_declaration_span(s.working, s.region->start);
      if (!span) span = verify::top_level_declaration_at(s.working, s.region->start);
      if (!span)
        co_return RepairSessionOutcome{
            Kind::exhausted,
            exhausted_message(
                s, "same-region retries exhausted and no enclosing function/block could be found for " +
                       lines_of(*s.region))};
      if (span->first >= s.region->start && span->second <= s.region->end)
        co_return RepairSessionOutcome{
            Kind::exhausted, exhausted_message(s, "same-region retries exhausted; " + lines_of(*s.region) +
                                                      " is already the smallest enclosing function/block")};
      r = verify::make_region(s.working, req.path.string(), s.region->label + "+enclosing-block", span->first,
                              span->second, s.observation);
      if (!r)
        co_return RepairSessionOutcome{
            Kind::exhausted,
            exhausted_message(s, "enclosing function/block region was not a valid UTF-8 byte range")};
    } else {
      if (s.region)
        r = verify::make_region(s.working, req.path.string(), s.region->label, s.region->start, s.region->end,
                                s.observation);
      if (!r) r = session_region(s.working, req.path.string(), s.observation);
    }
    const size_t span = r->end_line > r->start_line ? r->end_line - r->start_line : 0;
    if (span >= kLineCap)
      co_return RepairSessionOutcome{
          Kind::exhausted,
          exhausted_message(s,
                            fmt::format("bounded RepairSession refuses {} ({} lines), above the {}-line cap",
                                        lines_of(*r), span + 1, kLineCap))};
    if (widen)
      page_io::thinking(ports,
                        fmt::format("RepairSession: same small region failed {} time(s); trying one capped "
                                    "enclosing-block region {} while keeping the same artifact.",
                                    3, lines_of(*r)));
    (widen ? s.widened : s.same) += 1;
    s.region = *r;
    trace(ports, s, *r, widen, req.base_text.size());
    auto stepping = region_step(ports, req, s, *r, widen);
    const StepOutcome step = co_await std::move(stepping);
    switch (step.kind) {
      case StepOutcome::Kind::passed:
        page_io::thinking(ports,
                          "✓ RepairSession passed the strict gate after patching " + lines_of(*r) + ".");
        co_return RepairSessionOutcome{Kind::passed, step.text};
      case StepOutcome::Kind::syntax_rejected:
        page_io::thinking(ports, "RepairSession rejected a syntax-broken replacement for " + lines_of(*r) +
                                     "; retrying the same artifact without full-file re-authoring: " +
                                     text::utf8_prefix_chars(step.text, 160));
        s.previous = step.replacement;
        s.observation =
            "The previous replacement for the selected region was rejected before write because inline "
            "HTML/JavaScript syntax is invalid: " +
            step.text + ". Correct that same replacement; do not rewrite the whole file.";
        (void)page_io::write_text(req.path, s.working);
        break;
      case StepOutcome::Kind::still_failing: {
        page_io::thinking(ports,
                          "RepairSession candidate for " + lines_of(*r) +
                              " was syntactically valid but still failed the strict gate; keeping it as the "
                              "working artifact: " +
                              text::utf8_prefix_chars(step.gate, 120));
        // The region follows its replacement in the kept page.
        if (auto moved = verify::make_region(step.text, req.path.string(), r->label, r->start,
                                             r->start + step.replacement.size(), step.gate))
          s.region = *moved;
        s.working = step.text;
        s.previous = step.replacement;
        s.observation = step.gate;
        break;
      }
      case StepOutcome::Kind::rejected:
        page_io::thinking(ports, "RepairSession selected-region edit was rejected before commit for " +
                                     lines_of(*r) +
                                     "; retrying same artifact: " + text::utf8_prefix_chars(step.text, 140));
        s.observation = "The previous selected-region repair could not be applied: " + step.text +
                        ". Retry the same artifact and selected region; do not rewrite the whole file.";
        (void)page_io::write_text(req.path, s.working);
        break;
    }
  }
}

}  // namespace sivo::operator_::builder
