#include "operator/verify/behavior_probe.h"

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "sivo_operator_verify_embedded.h"

namespace sivo::operator_::verify {

std::optional<std::string> behavior_probe_reason(std::string_view output) {
  const auto lines = text::split_lines(text::trim(output));
  if (lines.empty()) return std::nullopt;
  const Result<nlohmann::json> reply = parse_json(lines.back());
  if (!reply || !reply->is_object() || reply->value("ok", nlohmann::json(true)) != nlohmann::json(false))
    return std::nullopt;
  const nlohmann::json reason = reply->value("reason", nlohmann::json());
  if (reason.is_string() && !text::trim(reason.get_ref<const std::string&>()).empty())
    return reason.get<std::string>();
  return std::string("the app's core behavior did not work");
}

BehaviorProbeOutcome behavior_probe_outcome(std::string_view output) {
  BehaviorProbeOutcome outcome{.reason = behavior_probe_reason(output)};
  const auto lines = text::split_lines(text::trim(output));
  if (lines.empty()) return outcome;
  const Result<nlohmann::json> reply = parse_json(lines.back());
  if (!reply || !reply->is_object()) return outcome;
  const nlohmann::json harness = reply->value("harness_error", nlohmann::json());
  outcome.judged = !(harness.is_string() && !text::trim(harness.get_ref<const std::string&>()).empty());
  return outcome;
}

BehaviorProbeOutcome run_behavior_probe(BrowserProbes& probes, const std::filesystem::path& page,
                                          const std::shared_ptr<CancelToken>& cancel) {
  ProbeRun run;
  run.script_name = "sivo_kernel_behavior_probe.mjs";
  run.script_text = operator_verify_resources::behavior_probe_mjs();
  run.args = {page.string()};
  run.time_limit = std::chrono::seconds(60);
  run.cancel = cancel;
  auto ran = probes.run(run);
  if (!ran) {
    log::out("[Verify] behaviour probe did not run: " + ran.error().message);
    return {};
  }
  if (ran->cancelled || ran->timed_out) return {};
  return behavior_probe_outcome(text::lossy_utf8(ran->out));
}

}  // namespace sivo::operator_::verify
