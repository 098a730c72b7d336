#include "operator/verify/walkthrough_report.h"

#include "core/json.h"
#include "core/json_duplicate_key.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "operator/text/small_text.h"
#include "sivo_operator_verify_embedded.h"

namespace sivo::operator_::verify {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::variant<WalkthroughFinding, std::string> decode_finding(const json& j) {
  WalkthroughFinding f;
  auto text_of = [](const json& v, const char* name) -> std::variant<std::string, std::string> {
    if (!v.is_string())
      return std::variant<std::string, std::string>(
          std::in_place_index<1>, std::string("invalid type: field `") + name + "`, expected a string");
    return std::variant<std::string, std::string>(std::in_place_index<0>, v.get<std::string>());
  };
  std::vector<const json*> fields(4, nullptr);
  if (j.is_array()) {
    if (j.size() < 3 || j.size() > 4)
      return "invalid length " + std::to_string(j.size()) + ", expected 3 or 4 elements";
    for (size_t i = 0; i < j.size(); ++i) fields[i] = &j[i];
  } else if (j.is_object()) {
    const char* names[] = {"control", "observed", "verdict", "intent"};
    for (size_t i = 0; i < 4; ++i)
      if (j.contains(names[i])) fields[i] = &j[names[i]];
    for (size_t i = 0; i < 3; ++i)
      if (!fields[i]) return std::string("missing field `") + names[i] + "`";
  } else {
    return std::string("invalid type: expected a finding object or array");
  }
  const char* names[] = {"control", "observed", "verdict"};
  std::string* targets[] = {&f.control, &f.observed, &f.verdict};
  for (size_t i = 0; i < 3; ++i) {
    auto v = text_of(*fields[i], names[i]);
    if (v.index() == 1) return std::get<1>(v);
    *targets[i] = std::get<0>(v);
  }
  if (f.verdict != "works" && f.verdict != "dead" && f.verdict != "incomplete-target")
    return "unknown variant `" + f.verdict + "`, expected one of `works`, `dead`, `incomplete-target`";
  if (fields[3] && !fields[3]->is_null()) {
    auto v = text_of(*fields[3], "intent");
    if (v.index() == 1) return std::get<1>(v);
    f.intent = std::get<0>(v);
  }
  return f;
}

}  // namespace

std::variant<WalkthroughReport, std::string> decode_walkthrough_report(std::string_view json_text) {
  // Repeated fields are found while reading: the reader keeps only one of them.
  const JsonWithDuplicate read = parse_json_noting_duplicate(json_text);
  const json& j = read.value;
  if (j.is_discarded()) return std::string("the report is not JSON");
  if (read.duplicate) return "duplicate field `" + *read.duplicate + "`";
  if (!j.is_object()) return std::string("invalid type: expected a report object");
  WalkthroughReport report;
  if (j.contains("findings") && !j["findings"].is_null()) {
    if (!j["findings"].is_array()) return std::string("invalid type: field `findings`, expected a list");
    for (const auto& item : j["findings"]) {
      auto f = decode_finding(item);
      if (auto* err = std::get_if<std::string>(&f)) return *err;
      report.findings.push_back(std::get<WalkthroughFinding>(std::move(f)));
    }
  }
  if (j.contains("screenshot_path") && j["screenshot_path"].is_string())
    report.screenshot_path = j["screenshot_path"].get<std::string>();
  return report;
}

std::vector<std::string> working_labels(const WalkthroughReport& report) {
  std::vector<std::string> out;
  for (const auto& f : report.findings)
    if (f.verdict == "works") out.push_back(single_spaced(f.control));
  return out;
}

bool keep_reconciled_finding(const std::vector<std::string>& working, const WalkthroughFinding& finding) {
  if (finding.verdict == "works") return true;
  const std::string label = single_spaced(finding.control);
  return std::find(working.begin(), working.end(), label) == working.end();
}

WalkthroughTally walkthrough_tally(const WalkthroughReport& report) {
  const auto working = working_labels(report);
  WalkthroughTally tally;
  for (const auto& f : report.findings) {
    if (!keep_reconciled_finding(working, f)) continue;
    ++tally.findings;
    if (f.verdict != "works") ++tally.issues;
  }
  return tally;
}

std::string walkthrough_repair_lines(const WalkthroughReport& report) {
  const auto working = working_labels(report);
  std::string out;
  for (const auto& f : report.findings) {
    if (f.verdict == "works" || !keep_reconciled_finding(working, f)) continue;
    out += "- control: `" + text::utf8_prefix_chars(text::collapse_white_space(f.control), 160) + "`\n";
    out += "  verdict: " + f.verdict + "\n";
    out += "  observed: " + text::utf8_prefix_chars(text::collapse_white_space(f.observed), 260) + "\n";
    out += "  likely intent: " +
           f.intent.value_or("infer the intended behavior from the control label and page context") + "\n";
  }
  return out;
}

WalkthroughRun run_agentic_walkthrough(BrowserProbes& probes, const fs::path& page,
                                       const std::shared_ptr<CancelToken>& cancel) {
  WalkthroughRun out;
  // The screenshot goes to a private folder of ours, never to a fixed name in a shared one.
  auto shots = make_private_temp_dir(probes.config().temp_root, "sivo_walkthrough_");
  if (!shots) {
    out.not_judged = "the walkthrough could not make its folder: " + shots.error().message;
    return out;
  }
  ProbeRun run;
  run.script_name = "sivo_agentic_walkthrough.mjs";
  run.script_text = operator_verify_resources::agentic_walkthrough_mjs();
  run.args = {page.string(), (*shots / "walkthrough.png").string()};
  run.time_limit = std::chrono::seconds(120);
  run.cancel = cancel;
  auto ran = probes.run(run);
  if (!ran) {
    out.not_judged = "the walkthrough did not start: " + ran.error().message;
    return out;
  }
  if (ran->cancelled || ran->timed_out) {
    out.not_judged = ran->cancelled ? "the walkthrough was cancelled" : "the walkthrough timed out";
    return out;
  }
  const std::string printed = text::lossy_utf8(ran->out);
  const auto lines = text::split_lines(text::trim(printed));
  const std::string last = lines.empty() ? std::string() : std::string(text::trim(lines.back()));
  auto parsed = parse_json(last);
  if (!parsed || !parsed->is_object()) {
    out.not_judged = "the walkthrough's output was unreadable: " + text::utf8_prefix_chars(last, 200);
    return out;
  }
  if (parsed->value("ok", false) != true) {
    out.not_judged = parsed->value("detail", std::string("the walkthrough failed"));
    return out;
  }
  auto report = decode_walkthrough_report(last);
  if (auto* err = std::get_if<std::string>(&report)) {
    out.not_judged = "the walkthrough's report did not decode: " + *err;
    return out;
  }
  out.report = std::get<WalkthroughReport>(std::move(report));
  return out;
}

}  // namespace sivo::operator_::verify
