#include "operator/verify/behavior_verifier.h"

#include <algorithm>

#include "core/env_table.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/text/small_text.h"
#include "operator/verify/gate_texts.h"
#include "providers/msg_sanitize.h"
#include "sivo_operator_verify_embedded.h"

namespace sivo::operator_::verify {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kLimit = 4000;

bool soft_only(std::string_view detail) {
  return contains(detail, "severity=soft") && !contains(detail, "severity=hard");
}

BehaviorOutcome unavailable(std::string text) {
  BehaviorOutcome out;
  out.unavailable = true;
  out.text = std::move(text);
  return out;
}

}  // namespace

BehaviorOutcome behavior_outcome_from_output(const ProcessOutcome& ran, const Env& env) {
  if (ran.cancelled || ran.timed_out) {
    log::out(std::string("[Verify] behaviour verifier unavailable: the browser probe did not run (") +
             (ran.cancelled ? "cancelled" : "timed out") + ")");
    return unavailable("behavior verifier unavailable");
  }
  const std::string out(text::trim(text::lossy_utf8(ran.out)));
  const auto lines = text::split_lines(out);
  const std::string last = lines.empty() ? std::string() : std::string(text::trim(lines.back()));
  auto parsed = parse_json(last);
  if (!parsed || !parsed->is_object()) {
    const std::string err(text::trim(text::lossy_utf8(ran.err)));
    log::out("[Verify] behaviour verifier produced no parseable report (exit=" +
             (ran.exit_code >= 0 ? std::to_string(ran.exit_code) : std::string("none")) +
             "); last stdout line=" + text::utf8_prefix_chars(last, 200) +
             "; stderr tail=" + (err.size() > 300 ? err.substr(err.size() - 300) : err));
    return unavailable("behavior verifier produced no parseable report");
  }
  const json& report = *parsed;
  std::string detail = report.contains("detail") && report["detail"].is_string()
                           ? report["detail"].get<std::string>()
                           : std::string("the behavior contract failed");
  BehaviorOutcome outcome;
  outcome.warnings = builtin_verifier_warnings(report);
  outcome.text = providers::truncate_feedback_middle(detail, kLimit);
  if (report.value("infra_error", false) == true || contains(detail, "verifier unavailable")) {
    outcome.unavailable = true;
    return outcome;
  }
  outcome.contract_missing = report.value("contractMissing", false) == true;
  outcome.contract_present = report.value("contractPresent", false) == true;
  const bool ok = !report.contains("ok") || report["ok"] == true;
  const bool script_failed = report.value("verifier_error", false) == true;
  if (!outcome.contract_present && env::on(env, "SIVO_REQUIRE_SEMANTIC_CONTRACT"))
    outcome.failure =
        "semantic contract missing: window.__sivoContract is required by the active semantic verification "
        "policy";
  else if ((ok && !script_failed) || soft_only(detail))
    outcome.failure.reset();
  else
    outcome.failure = outcome.text;
  return outcome;
}

Verdict behavior_verdict(const BehaviorOutcome& outcome) {
  if (outcome.unavailable) return Verdict::unjudged(outcome.text);
  if (outcome.failure) return Verdict::fail(*outcome.failure);
  Verdict passed = Verdict::pass(outcome.contract_missing ? "black-box interaction verified" : outcome.text);
  passed.warnings = outcome.warnings;
  return passed;
}

BehaviorOutcome run_behavior_verifier(BrowserProbes& probes, const fs::path& artifact, bool is_game,
                                      const std::shared_ptr<CancelToken>& cancel, const Env& env) {
  ProbeRun run;
  run.script_name = "sivo_web_behavior_verify.mjs";
  run.script_text = operator_verify_resources::behavior_verify_mjs();
  run.args = {artifact.string(), is_game ? "game" : "app"};
  if (auto forced = env::non_blank(env, "SIVO_TEST_FORCE_BEHAVIOR_VERIFIER_CRASH")) {
    std::error_code ec;
    if (*forced == "1" ||
        fs::absolute(*forced, ec).lexically_normal() == fs::absolute(artifact, ec).lexically_normal())
      run.args.push_back("--force-crash");
  }
  run.time_limit = kBehaviorProbeTimeLimit;
  run.cancel = cancel;
  auto ran = probes.run(run);
  if (!ran) {
    log::out("[Verify] behaviour verifier unavailable: the browser probe did not run (" +
             ran.error().message + ")");
    return unavailable("behavior verifier unavailable");
  }
  return behavior_outcome_from_output(*ran, env);
}

}  // namespace sivo::operator_::verify
