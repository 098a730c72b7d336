#include "learning/helper_trials.h"

#include <algorithm>
#include <limits>

#include "learning/record_reader.h"

namespace sivo::learning {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr db::HelperKind kHelpers[] = {db::HelperKind::Router, db::HelperKind::Tools,
                                            db::HelperKind::Agentic, db::HelperKind::Memory};

// An arm's counts; a wrong one is reported under the arm's own name ("with_helper.runs must be …").
void read_arm(RecordReader& r, const char* name, TrialArm& out) {
  const json* v = r.next(name);
  if (!v) return;
  RecordReader inner(*v, name);
  inner.count("runs", out.runs);
  inner.count("whole_task_successes", out.whole_task_successes);
  inner.count("abstains", out.abstains);
  inner.count("total_ms", out.total_ms);
  inner.count("total_tokens", out.total_tokens);
  r.adopt(inner);
}

ordered_json arm_to_json(const TrialArm& arm) {
  ordered_json out;
  out["runs"] = arm.runs;
  out["whole_task_successes"] = arm.whole_task_successes;
  out["abstains"] = arm.abstains;
  out["total_ms"] = arm.total_ms;
  out["total_tokens"] = arm.total_tokens;
  return out;
}

std::string text_of(uint64_t n) { return std::to_string(n); }

}  // namespace

std::variant<HelperTrial, std::string> read_helper_trial(const json& value) {
  HelperTrial trial;
  RecordReader r(value, "trial");
  r.text("helper", trial.helper);
  r.text("work_class", trial.work_class);
  r.text("held_out_set_id", trial.held_out_set_id);
  r.text("runtime_fingerprint", trial.runtime_fingerprint);
  read_arm(r, "with_helper", trial.with_helper);
  read_arm(r, "without_helper", trial.without_helper);
  r.count("recorded_at", trial.recorded_at);
  if (r.error()) return *r.error();
  return trial;
}

std::variant<db::LanguagePilot, std::string> read_language_pilot(const json& value) {
  db::LanguagePilot pilot;
  RecordReader r(value, "pilot");
  r.text("helper", pilot.helper);
  r.texts("languages", pilot.languages);
  r.count("tasks_measured", pilot.tasks_measured);
  r.count("baseline_successes", pilot.baseline_successes);
  r.count("pilot_successes", pilot.pilot_successes);
  r.count("recorded_at", pilot.recorded_at);
  if (r.error()) return *r.error();
  return pilot;
}

bool costs_match(uint64_t a, uint64_t b) {
  if (a == 0 && b == 0) return true;
  const double smaller = static_cast<double>(std::min(a, b));
  return smaller * 1.1 >= static_cast<double>(std::max(a, b));
}

TrialJudgement judge_helper_trial(const HelperTrial& trial) {
  const TrialArm& with = trial.with_helper;
  const TrialArm& without = trial.without_helper;
  auto inconclusive = [](std::string reason) {
    return TrialJudgement{db::TrialVerdict::Inconclusive, std::move(reason)};
  };
  if (with.runs < kTrialMinRuns || without.runs < kTrialMinRuns)
    return inconclusive("each arm needs at least " + std::to_string(kTrialMinRuns) + " runs");
  if (with.runs != without.runs) return inconclusive("the arms ran a different number of tasks");
  if (with.whole_task_successes > with.runs || without.whole_task_successes > without.runs)
    return inconclusive("an arm reported more successes than runs");
  if (with.total_ms == 0 && without.total_ms == 0)
    return inconclusive("neither arm reported what it cost, so the cost was not matched");
  if (!costs_match(with.total_ms, without.total_ms))
    return inconclusive("the arms did not run at a matched budget: " + text_of(with.total_ms) +
                        " ms against " + text_of(without.total_ms) + " ms");
  if (!costs_match(with.total_tokens, without.total_tokens))
    return inconclusive("the arms did not run at a matched budget: " + text_of(with.total_tokens) +
                        " tokens against " + text_of(without.total_tokens) + " tokens");
  const std::string reason = "whole-task success " + text_of(with.whole_task_successes) + " against " +
                             text_of(without.whole_task_successes) + " of " + text_of(with.runs) +
                             " at a matched budget";
  return {with.whole_task_successes > without.whole_task_successes ? db::TrialVerdict::EarnsItsPlace
                                                                   : db::TrialVerdict::DoesNotEarnItsPlace,
          reason};
}

ordered_json trial_to_json(const HelperTrial& trial) {
  ordered_json out;
  out["helper"] = trial.helper;
  out["work_class"] = trial.work_class;
  out["held_out_set_id"] = trial.held_out_set_id;
  out["runtime_fingerprint"] = trial.runtime_fingerprint;
  out["with_helper"] = arm_to_json(trial.with_helper);
  out["without_helper"] = arm_to_json(trial.without_helper);
  out["recorded_at"] = trial.recorded_at;
  return out;
}

ordered_json entry_to_json(const db::LedgerEntry& entry) {
  ordered_json out;
  out["helper"] = entry.helper;
  out["work_class"] = entry.work_class;
  out["verdict"] = std::string(db::verdict_name(entry.verdict));
  out["reason"] = entry.reason;
  // The stored trial in its own field order: read back into the record, then written out.
  const auto trial = read_helper_trial(entry.trial.is_null() ? json::object() : entry.trial);
  out["trial"] = std::holds_alternative<HelperTrial>(trial) ? trial_to_json(std::get<HelperTrial>(trial))
                                                            : ordered_json(entry.trial);
  out["recorded_at"] = entry.recorded_at;
  return out;
}

ordered_json pilot_to_json(const db::LanguagePilot& pilot) {
  ordered_json out;
  out["helper"] = pilot.helper;
  out["languages"] = pilot.languages;
  out["tasks_measured"] = pilot.tasks_measured;
  out["baseline_successes"] = pilot.baseline_successes;
  out["pilot_successes"] = pilot.pilot_successes;
  out["recorded_at"] = pilot.recorded_at;
  return out;
}

ordered_json ledger_to_json(const db::HelperLedger& ledger) {
  ordered_json out;
  out["schema_version"] = ledger.schema_version;
  out["entries"] = ordered_json::array();
  for (const db::LedgerEntry& entry : ledger.entries) out["entries"].push_back(entry_to_json(entry));
  out["pilots"] = ordered_json::array();
  for (const db::LanguagePilot& pilot : ledger.pilots) out["pilots"].push_back(pilot_to_json(pilot));
  return out;
}

std::variant<db::LedgerEntry, std::string> record_helper_trial(db::HelperLedger& ledger, HelperTrial trial,
                                                        uint64_t now) {
  const std::optional<db::HelperKind> kind = db::parse_helper_kind(trial.helper);
  if (!kind) return "'" + trial.helper + "' is not one of the four helpers: router, tools, agentic, memory";
  trial.helper = std::string(db::helper_kind_name(*kind));
  trial.work_class = db::slugify_work_class(trial.work_class);
  if (trial.recorded_at == 0) trial.recorded_at = now;
  const TrialJudgement judged = judge_helper_trial(trial);
  db::LedgerEntry entry;
  entry.helper = trial.helper;
  entry.work_class = trial.work_class;
  entry.verdict = judged.verdict;
  entry.reason = judged.reason;
  entry.held_out_set_id = trial.held_out_set_id;
  entry.recorded_at = trial.recorded_at;
  entry.trial = json(trial_to_json(trial));
  std::erase_if(ledger.entries, [&](const db::LedgerEntry& e) {
    return e.helper == entry.helper && e.work_class == entry.work_class;
  });
  ledger.entries.push_back(entry);
  while (ledger.entries.size() > kLedgerMaxEntries) ledger.entries.erase(ledger.entries.begin());
  return entry;
}

std::variant<db::LanguagePilot, std::string> record_language_pilot(db::HelperLedger& ledger, db::LanguagePilot pilot,
                                                          uint64_t now) {
  const std::optional<db::HelperKind> kind = db::parse_helper_kind(pilot.helper);
  if (!kind) return "'" + pilot.helper + "' is not one of the four helpers";
  pilot.helper = std::string(db::helper_kind_name(*kind));
  if (pilot.recorded_at == 0) pilot.recorded_at = now;
  std::erase_if(ledger.pilots, [&](const db::LanguagePilot& p) { return p.helper == pilot.helper; });
  ledger.pilots.push_back(pilot);
  return pilot;
}

ordered_json helper_trials_view(const db::HelperLedger& ledger) {
  json helpers = json::array();
  for (const db::HelperKind kind : kHelpers) {
    const std::string_view name = db::helper_kind_name(kind);
    json measured = json::array();
    for (const db::LedgerEntry& e : ledger.entries) {
      if (e.helper != name) continue;
      measured.push_back({{"held_out_set_id", e.held_out_set_id},
                          {"reason", e.reason},
                          {"recorded_at", e.recorded_at},
                          {"verdict", std::string(db::verdict_name(e.verdict))},
                          {"work_class", e.work_class}});
    }
    json pilot = nullptr;
    for (const db::LanguagePilot& p : ledger.pilots)
      if (p.helper == name) {
        pilot = json(pilot_to_json(p));
        break;
      }
    helpers.push_back(
        {{"helper", std::string(name)}, {"measured", measured}, {"pilot", pilot}, {"trainable", true}});
  }
  json view = {
      {"bypass_rule",
       "a helper that does not move whole-task success at a matched budget is bypassed for that class "
       "of work"},
      {"helpers", helpers},
      {"ok", true},
      {"rule",
       "the main model a person chats with is never trained; these four may be, after a pilot on the failing "
       "languages"}};
  return ordered_json(view);
}

}  // namespace sivo::learning
