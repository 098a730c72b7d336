#include "operator/kernel/developer_evidence.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "operator/verify/web_normalize.h"

namespace sivo::operator_::kernel {

using nlohmann::json;

namespace {

constexpr std::string_view kFailedMarker = "Light render check FAILED";
constexpr std::string_view kMustBeFixed = " (this MUST be fixed before the goal is done):";

std::string item_text(const json& item) { return item.is_string() ? item.get<std::string>() : item.dump(); }

std::string section(const json& report, const char* key, std::string_view title) {
  const auto found = report.find(key);
  std::string out(title);
  if (found == report.end() || !found->is_array() || found->empty()) return out + ": none\n";
  out += ":\n";
  size_t lines = 0;
  for (const auto& item : *found) {
    if (lines++ == 10) break;
    out += "  - " + text::utf8_prefix_chars(item_text(item), 300) + "\n";
  }
  return out;
}

// The explanation of a well-known error, looked up in the lower-cased signature.
std::string explanation_of(std::string_view signature) {
  const std::string s = text::ascii_lower(signature);
  auto has = [&](std::string_view part) { return s.find(part) != std::string::npos; };
  if (has("before initialization"))
    return "a temporal-dead-zone error: a `let`/`const` is read before its declaration executes. FIX: move "
           "that "
           "variable's declaration ABOVE its first use, OR change it to `var`, OR wrap the using code in a "
           "function you call AFTER the declaration.";
  if (has("already been declared"))
    return "a duplicate declaration: the same name is declared twice in the same scope. FIX: delete the "
           "second "
           "declaration, keep one.";
  if (has("is not defined"))
    return "a reference to an undefined name. FIX: declare/define it before use, fix the typo, or remove the "
           "reference.";
  if (has("is not a function"))
    return "calling something that is not a function. FIX: ensure the variable actually holds a function and "
           "the method name is spelled correctly before calling it.";
  if (has("cannot read") && has("null"))
    return "reading a property of null (an element/object missing). FIX: get the element AFTER it exists "
           "(move "
           "the script after the element, or guard with `if (el)`), or create the element first.";
  if (has("unexpected") && (has("token") || has("identifier")))
    return "a syntax error. FIX: re-check brackets/quotes/commas around that line; rewrite that statement "
           "cleanly.";
  return "";
}

}  // namespace

std::string developer_evidence_text(std::string_view inspection,
                                    const std::optional<std::string>& render_failure,
                                    const std::optional<std::string>& advice) {
  const Result<json> parsed = parse_json(inspection);
  const bool is_report = parsed && parsed->is_object();
  const bool structural = is_report && parsed->value("mode", json()) == json("static_no_browser");
  std::string out = structural ? "Developer evidence from a STRUCTURAL check of the file (no browser on this "
                                 "device — the page was NOT rendered, so behaviour is still unproven):\n\n"
                               : "Developer evidence from loading the page in headless Chromium:\n\n";
  if (is_report) {
    const json& report = *parsed;
    if (const auto summary = report.find("summary"); summary != report.end() && summary->is_string())
      out += "Summary: " + summary->get<std::string>() + "\n\n";
    out += section(report, "page_errors", "Uncaught page errors (JS exceptions)");
    out += section(report, "console_errors", "Console errors");
    out += section(report, "network_failures", "Failed network requests");
    out += section(report, "console_warnings", "Console warnings");
    if (const auto dom = report.find("dom"); dom != report.end() && dom->is_object())
      if (const auto sample = dom->find("text_sample"); sample != dom->end() && sample->is_string()) {
        const std::string_view trimmed = text::trim(sample->get_ref<const std::string&>());
        if (!trimmed.empty()) out += "\nVisible text sample: " + text::utf8_prefix_chars(trimmed, 600) + "\n";
      }
  } else {
    out += std::string(inspection) + "\n";
  }
  out +=
      render_failure
          ? "\nLight render check FAILED (this MUST be fixed before the goal is done): " + *render_failure +
                "\n"
          : std::string("\nLight render check: PASS (page renders with no uncaught JS errors).\n");
  if (advice && !advice->empty())
    out +=
        "\nVisual review of the screenshot (ADVICE - improve if it helps, but this does NOT block "
        "completion):\n" +
        *advice + "\n";
  return out;
}

std::string backend_evidence_text(const BackendEvidence& report) {
  if (!report.ran)
    return "Backend developer check: no runnable server detected yet (need a file with `app.listen(...)` or "
           "`http.createServer`). Write the server file + package.json; it will then be booted on a free "
           "port "
           "and its routes curled automatically.";
  if (report.ok)
    return "Backend developer check: " + report.detail +
           ". The full stack RUNS. If the goal is met, call task_complete.";
  return "Backend developer check FAILED: " + report.detail +
         "\nFix the server with write_file/str_replace so it boots and answers HTTP. Do NOT call "
         "task_complete "
         "until it runs.";
}

std::string backend_failure_signature(const BackendEvidence& report) {
  if (!report.ran || report.ok) return {};
  std::string line = report.detail.substr(0, report.detail.find('\n'));
  line = std::string(text::trim(line));
  return line.empty() ? std::string("backend check failed") : line;
}

std::string evidence_failure_signature(std::string_view evidence) {
  const size_t at = evidence.find(kFailedMarker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = evidence.substr(at + kFailedMarker.size());
  // The evidence's own reminder after the marker is no part of the failure.
  if (rest.starts_with(kMustBeFixed)) rest.remove_prefix(kMustBeFixed.size());
  while (!rest.empty() &&
         (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '(' || rest.front() == ':'))
    rest.remove_prefix(1);
  rest = rest.substr(0, rest.find('\n'));
  const std::string signature(text::trim(rest));
  return signature.empty() ? std::string("light render check failed") : signature;
}

std::string page_feedback_instruction(const PageFeedbackState& state) {
  if (state.page_check_failed && state.behavior_failed &&
      (state.signature.starts_with("I opened the finished page") ||
       state.signature.starts_with("I opened the page and looked at it")))
    return "I looked at the finished page and listed what is wrong with it above. Fix those in the page with "
           "write_file/str_replace - I will open it and look again after you do. Do not call task_complete "
           "until "
           "they are fixed.";
  if (state.page_check_failed)
    return "The render check FAILED above - fix the reported error with write_file/str_replace; it will be "
           "re-checked automatically. Do not call task_complete until it renders cleanly.";
  if (state.behavior_unverified)
    return "The page renders with no console errors, but I could not try its controls yet (my browser check "
           "could not run). It CANNOT be accepted as done until that check verifies. Keep the artifact "
           "correct and "
           "complete; it will be re-checked automatically - do not inspect again.";
  return "The page now renders with NO console/page errors. Do NOT inspect or screenshot it again. If it "
         "fulfills "
         "the goal, call task_complete now. Only use write_file/str_replace if a real requirement is still "
         "missing.";
}

std::string page_feedback_body(std::string_view evidence, const PageFeedbackState& state) {
  if (state.page_check_failed && evidence.find(kFailedMarker) == std::string_view::npos &&
      !state.signature.empty())
    return std::string(evidence) +
           "\n\nBehavior/play verification FAILED (the page renders but does not actually work):\n" +
           state.signature;
  return std::string(evidence);
}

std::optional<std::string> same_error_escalation(std::string_view signature, uint32_t streak) {
  if (streak < 3) return std::nullopt;
  const std::string explanation = explanation_of(signature);
  const std::string inserted = explanation.empty() ? std::string() : " This is " + explanation;
  const std::string quoted = "\"" + std::string(signature) + "\"";
  if (streak < 5)
    return "The same error " + quoted + " has repeated " + std::to_string(streak) +
           " times - retrying the same fix will NOT work." + inserted +
           " Do something DIFFERENT now: (1) call web_search for the error or for how to implement that "
           "feature "
           "correctly, then web_fetch a result and apply the real pattern you find (don't keep guessing), or "
           "(2) "
           "re-implement that part a COMPLETELY different, simpler way, or (3) if you still cannot fix it, "
           "REMOVE "
           "that one feature so the rest works. A working simpler version is far better than a broken one - "
           "something working must ship.";
  return "STOP - the same error has persisted " + std::to_string(streak) +
         " times and your fixes are not working." + inserted +
         " If you still cannot fix it, you MUST ship a WORKING version: DELETE the feature/code causing " +
         quoted +
         " entirely (a smaller app that WORKS is required - shipping nothing is NOT allowed), write the "
         "COMPLETE "
         "file, then call task_complete once it renders cleanly.";
}

std::string pre_check_repair_hint(const std::optional<std::string>& last_issue) {
  return "behavior contract missing; dead control; window.__actions; window.__sivoActions(); "
         "window.__sivoActions = () =>; window.__sivoActions = function() " +
         last_issue.value_or("");
}

std::string error_repair_hint(std::string_view signature) {
  return "behavior contract missing; dead control; window.__sivoActions = () => " + std::string(signature);
}

std::optional<PageRepair> repair_page_deterministically(const std::filesystem::path& page,
                                                        std::string_view hint) {
  std::string before;
  {
    std::ifstream in(page, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    before = text.str();
  }
  verify::NormalizedArtifact fixed = verify::normalize_web_artifact(before, hint);
  if (!fixed.changed || fixed.text == before) return std::nullopt;
  // Written beside the page and moved over it, so a write that fails leaves the page whole.
  std::filesystem::path staged = page;
  staged += ".sivo_repair";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << fixed.text;
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(staged, ec);
      return std::nullopt;
    }
  }
  std::error_code ec;
  std::filesystem::rename(staged, page, ec);
  if (ec) {
    std::filesystem::remove(staged, ec);
    return std::nullopt;
  }
  return PageRepair{.before = std::move(before), .fixes = std::move(fixed.notes)};
}

}  // namespace sivo::operator_::kernel
