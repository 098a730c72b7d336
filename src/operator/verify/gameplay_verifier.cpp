#include "operator/verify/gameplay_verifier.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_member.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "http/blocking_pool.h"
#include "operator/verify/file_evidence.h"
#include "providers/msg_sanitize.h"
#include "sivo_operator_verify_embedded.h"

namespace sivo::operator_::verify {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kVerdictLimit = 4000;

json infra_report(std::string detail) {
  return {{"ok", false},
          {"detail", std::move(detail)},
          {"infra_error", true},
          {"observed_interaction", false},
          {"errors", json::array()}};
}

std::string grade(const json& v) {
  if (!v.is_number()) return "na";
  const double d = v.get<double>();
  if (d < 0.0005) return "none";
  if (d < 0.003) return "trace";
  if (d < 0.02) return "small";
  return "clear";
}

std::string flag(const json& report, const char* key) {
  if (!report.contains(key) || !report[key].is_boolean()) return "na";
  return report[key].get<bool>() ? "true" : "false";
}

std::string number(const json& report, const char* key) {
  if (!report.contains(key) || !report[key].is_number()) return "na";
  return report[key].dump();
}

GameplayVerdict infra_verdict(std::string detail) {
  GameplayVerdict v;
  v.outcome = Verdict::Outcome::not_judged;
  v.detail = providers::truncate_feedback_middle(detail, kVerdictLimit);
  v.report = infra_report(std::move(detail));
  return v;
}

}  // namespace

std::string gameplay_profile_line(const json& r) {
  std::vector<std::string> items;
  for (auto [name, key] : std::initializer_list<std::pair<const char*, const char*>>{
           {"idle", "idle_d"},
           {"move", "move_d"},
           {"attack_idle", "attack_idle_d"},
           {"atk", "atk_d"},
           {"canvas_idle", "canvas_idle_d"},
           {"canvas_move", "canvas_move_d"},
           {"canvas_attack_idle", "canvas_attack_idle_d"},
           {"canvas_attack", "canvas_attack_d"},
           {"input_outcome", "input_outcome_d"},
           {"input_noise", "input_outcome_idle_noise_d"}})
    items.push_back(fmt::format("{}={}", name, grade(r.value(key, json()))));
  items.push_back("input_outcome_diverged=" + flag(r, "input_outcome_diverged"));
  items.push_back("input_state_changed=" + flag(r, "input_state_changed"));
  std::string distinct = "na";
  if (r.contains("canvas_distinct") && r["canvas_distinct"].is_number_integer()) {
    const int64_t n = r["canvas_distinct"].get<int64_t>();
    distinct = fmt::format("{}:{}", n <= 1 ? "blank" : n <= 4 ? "sparse" : "varied", n);
  }
  items.push_back("canvas_distinct=" + distinct);
  for (auto [name, key] : std::initializer_list<std::pair<const char*, const char*>>{
           {"canvas_nonblank", "canvas_non_blank"},
           {"canvas_direct_response", "canvas_direct_response"},
           {"canvas_response", "canvas_responds_to_input"},
           {"state_changed", "state_changed"},
           {"dom_changed", "dom_changed"},
           {"numbers_changed", "numbers_changed"},
           {"state_or_number_changed", "state_or_number_changed"},
           {"hud", "hud"},
           {"sustained_realtime", "sustained_realtime_candidate"}})
    items.push_back(std::string(name) + "=" + flag(r, key));
  items.push_back("sustained_frames=" + number(r, "sustained_motion_frames"));
  items.push_back("sustained_motion_static=" + flag(r, "sustained_motion_then_static"));
  items.push_back("sustained_instant_terminal=" + flag(r, "sustained_instant_terminal"));
  items.push_back("static_ms=" + number(r, "time_to_static_ms"));
  items.push_back("terminal_ms=" + number(r, "time_to_terminal_ms"));
  std::string out = "profile(";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + ")";
}

GameplayVerdict gameplay_verdict_from_output(const ProcessOutcome& ran) {
  if (ran.cancelled) return infra_verdict("gameplay verifier unavailable: could not run node: cancelled");
  if (ran.timed_out)
    return infra_verdict(
        "gameplay verifier unavailable: could not run node: timed out - killed its process group");
  const std::string out(text::trim(text::lossy_utf8(ran.out)));
  const auto lines = text::split_lines(out);
  const std::string last = lines.empty() ? std::string() : std::string(text::trim(lines.back()));
  auto parsed = parse_json(last);
  if (!parsed || !parsed->is_object()) {
    const std::string why = parsed ? "the last line is not a JSON object" : parsed.error().message;
    return infra_verdict("gameplay verifier unparseable: " + why +
                         "; stdout/stderr: " + text::utf8_prefix_chars(out, 300) + " " +
                         text::utf8_prefix_chars(text::lossy_utf8(ran.err), 300));
  }
  GameplayVerdict v;
  v.report = std::move(*parsed);
  v.exit_code = ran.exit_code;
  const json& r = v.report;
  const bool ok = r.value("ok", false) == true;
  if (r.value("infra_error", false) == true) {
    v.outcome = Verdict::Outcome::not_judged;
    v.detail = providers::truncate_feedback_middle(text_member_or(r, "detail"), kVerdictLimit);
    return v;
  }
  if (ok) {
    std::string detail = text_member_or(r, "detail");
    if (detail.empty()) detail = "the game is not playable";
    v.detail = providers::truncate_feedback_middle(detail, kVerdictLimit);
  } else {
    v.detail = providers::truncate_feedback_middle(
        std::string(text::trim(text_member_or(r, "detail"))) + "; " + gameplay_profile_line(r),
        kVerdictLimit);
  }
  const bool errors = r.contains("errors") && r["errors"].is_array() && !r["errors"].empty();
  v.outcome = ok && r.value("observed_interaction", false) == true && !errors ? Verdict::Outcome::passed
                                                                              : Verdict::Outcome::failed;
  return v;
}

std::optional<json> record_gameplay_result(const fs::path& artifact, const json& report) {
  if (artifact.empty()) return std::nullopt;
  std::error_code ec;
  fs::path absolute = fs::absolute(artifact, ec).lexically_normal();
  if (ec || absolute.empty()) return std::nullopt;
  const bool ok = report.value("ok", false) == true;
  std::string detail = text_member_or(report, "detail");
  if (detail.empty()) detail = ok ? "gameplay verifier passed" : "gameplay verifier failed";
  json result = {
      {"ok", ok},
      {"artifact", absolute.string()},
      {"detail", detail},
      {"text", std::string(ok ? "gameplay verifier passed: " : "gameplay verifier failed: ") + detail},
      {"observed_interaction", report.value("observed_interaction", false) == true},
      {"infra_error", report.value("infra_error", false) == true},
      {"errors", report.contains("errors") ? report["errors"] : json::array()},
      {"evidence_files", report.contains("evidence") ? report["evidence"] : json::object()}};
  for (const char* key : {"idle_d",
                          "move_d",
                          "attack_idle_d",
                          "atk_d",
                          "canvas_idle_d",
                          "canvas_move_d",
                          "canvas_attack_idle_d",
                          "canvas_attack_d",
                          "input_outcome_d",
                          "input_outcome_idle_noise_d",
                          "input_outcome_diverged",
                          "input_state_changed",
                          "canvas_distinct",
                          "canvas_non_blank",
                          "canvas_direct_response",
                          "canvas_responds_to_input",
                          "state_changed",
                          "dom_changed",
                          "numbers_changed",
                          "state_or_number_changed",
                          "hud"})
    result[key] = report.contains(key) ? report[key] : json();
  for (const char* key :
       {"sustained_realtime_candidate", "request_animation_frame_source", "sustained_motion_frames",
        "sustained_motion_then_static", "sustained_observed_start_motion", "sustained_instant_terminal",
        "sustained_pair_diffs", "time_to_static_ms", "time_to_terminal_ms"})
    if (report.contains(key)) result[key] = report[key];
  json receipts = json::array();
  if (report.contains("evidence") && report["evidence"].is_object()) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [k, v] : report["evidence"].items())
      if (v.is_string()) entries.emplace_back(k, v.get<std::string>());
    std::sort(entries.begin(), entries.end());
    for (const auto& [k, v] : entries)
      receipts.push_back({{"key", k}, {"path", v}, {"file", file_evidence_json(v)}});
  }
  result["file_receipts"] = std::move(receipts);
  return json{{"kind", "tool_result"}, {"tool", "gameplay_verifier"}, {"result", std::move(result)}};
}

json gameplay_record_event(const json& record) {
  json event = {
      {"type", "tool_result"},
      {"tool", "gameplay_verifier"},
      {"result", record.is_object() && record.contains("result") ? record["result"] : json::object()},
      {"phase", "gameplay_verification"}};
  if (record.is_object() && record.contains("exit_code") && record["exit_code"].is_number_integer())
    event["exit_code"] = record["exit_code"];
  return event;
}

GameplayVerdict GameplayVerifier::run_blocking(const fs::path& artifact,
                                               const std::shared_ptr<CancelToken>& cancel) {
  const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The evidence (screenshots, reports) goes to a private folder, never beside a fixed name in a
  // shared folder.
  auto evidence_dir = make_private_temp_dir(probes_.config().temp_root, "sivo_gameplay_");
  if (!evidence_dir)
    return infra_verdict("gameplay verifier unavailable: could not write verifier script: " +
                         evidence_dir.error().message);
  const fs::path prefix = *evidence_dir / (artifact.filename().string() + ".gameplay-" +
                                           std::to_string(std::max<int64_t>(0, stamp)));
  ProbeRun run;
  run.script_name = "sivo_web_game_verify.mjs";
  run.script_text = operator_verify_resources::gameplay_verify_mjs();
  run.args = {artifact.string(), prefix.string()};
  run.time_limit = kGameplayProbeTimeLimit;
  run.cancel = cancel;
  auto ran = probes_.run(run);
  GameplayVerdict verdict =
      ran ? gameplay_verdict_from_output(*ran)
          : infra_verdict("gameplay verifier unavailable: could not run node: " + ran.error().message);
  if (auto record = record_gameplay_result(artifact, verdict.report)) {
    // The probe's exit status travels with the record to the run's panel event.
    if (verdict.exit_code) (*record)["exit_code"] = *verdict.exit_code;
    const std::string key = (*record)["result"]["artifact"].get<std::string>();
    std::lock_guard held(records_lock_);
    records_[key] = std::move(*record);
  }
  return verdict;
}

boost::asio::awaitable<GameplayVerdict> GameplayVerifier::run(http::BlockingPool& pool, fs::path artifact,
                                                              std::shared_ptr<CancelToken> cancel) {
  auto work = [this, artifact = std::move(artifact), cancel = std::move(cancel)] {
    return run_blocking(artifact, cancel);
  };
  GameplayVerdict verdict = co_await http::run_blocking(pool, std::move(work));
  co_return verdict;
}

std::optional<json> GameplayVerifier::latest(const fs::path& artifact) const {
  std::error_code ec;
  const std::string key = fs::absolute(artifact, ec).lexically_normal().string();
  std::lock_guard held(records_lock_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> gameplay_failure_text(const GameplayVerdict& verdict) {
  if (!verdict.failed()) return std::nullopt;
  return verdict.detail;
}

}  // namespace sivo::operator_::verify
