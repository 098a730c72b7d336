#include "self_extension/task_queue.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/gap_sightings.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_events.h"

namespace sivo::self_extension {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr int64_t kDeviceOwner = 1;
constexpr std::string_view kTasksKey = "self_extension_tasks";
constexpr std::string_view kLogKey = "self_extension_log";
constexpr std::string_view kProofsKey = "self_extension_proofs";
constexpr size_t kMaxLog = 40;
constexpr size_t kMaxProofs = 60;

const std::vector<std::string_view> kLevels = {"Nothing",      "PackageValid",     "Executes",
                                               "SolvesTheGap", "WorksThroughSivo", "RetainedAcrossRestart",
                                               "Activated"};
const std::vector<std::string_view> kVerdicts = {
    "PackageInvalid", "HealthFailed",         "NoTests", "Partial", "HealthPassed", "CorrectnessPassed",
    "Rejected",       "InfrastructureFailed", "Unknown"};

struct Unreadable {};

const json& need(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) throw Unreadable{};
  return *it;
}
std::string need_text(const json& doc, const char* key) {
  const json& v = need(doc, key);
  if (!v.is_string()) throw Unreadable{};
  return v.get<std::string>();
}
bool need_bool(const json& doc, const char* key) {
  const json& v = need(doc, key);
  if (!v.is_boolean()) throw Unreadable{};
  return v.get<bool>();
}
std::vector<std::string> need_texts(const json& doc, const char* key) {
  const json& v = need(doc, key);
  if (!v.is_array()) throw Unreadable{};
  std::vector<std::string> out;
  for (const json& e : v) {
    if (!e.is_string()) throw Unreadable{};
    out.push_back(e.get<std::string>());
  }
  return out;
}
// A field that may be absent or null: its default then.
std::string optional_text(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return "";
  if (!it->is_string()) throw Unreadable{};
  return it->get<std::string>();
}

json stored_array(db::Database& db, std::string_view key) {
  const std::optional<std::string> stored = db::read_setting_row(db, kDeviceOwner, key);
  if (!stored) return json::array();
  json doc = parse_json_or_discarded(*stored);
  return doc.is_array() ? doc : json::array();
}

ProofRecord proof_from(const json& d) {
  if (!d.is_object()) throw Unreadable{};
  ProofRecord r;
  r.slug = need_text(d, "slug");
  r.candidate_sha256 = need_text(d, "candidate_sha256");
  r.reached = need_text(d, "reached");
  r.verdict = need_text(d, "verdict");
  if (std::ranges::find(kLevels, r.reached) == kLevels.end()) throw Unreadable{};
  if (std::ranges::find(kVerdicts, r.verdict) == kVerdicts.end()) throw Unreadable{};
  r.containment = need_text(d, "containment");
  const json& cases = need(d, "cases");
  if (!cases.is_array()) throw Unreadable{};
  for (const json& c : cases) {
    if (!c.is_object()) throw Unreadable{};
    r.cases.push_back({need_text(c, "id"), need_bool(c, "passed"), need_text(c, "detail")});
  }
  r.limitations = need_texts(d, "limitations");
  const json& version = need(d, "evaluator_version");
  if (!version.is_number_unsigned() || version.get<uint64_t>() > UINT32_MAX) throw Unreadable{};
  r.evaluator_version = version.get<uint32_t>();
  r.at = need_text(d, "at");
  r.activated = need_bool(d, "activated");
  return r;
}

SelfExtensionAttempt attempt_from(const json& d) {
  if (!d.is_object()) throw Unreadable{};
  SelfExtensionAttempt a;
  a.fingerprint = need_text(d, "fingerprint");
  a.slug = need_text(d, "slug");
  a.built = need_bool(d, "built");
  if (auto it = d.find("proof"); it != d.end() && !it->is_null()) a.proof = proof_from(*it);
  a.reason = need_text(d, "reason");
  a.files = need_texts(d, "files");
  a.built_at = need_text(d, "built_at");
  a.selftest_output = need_text(d, "selftest_output");
  a.at = need_text(d, "at");
  return a;
}

SelfExtensionTask task_from(const json& d) {
  if (!d.is_object()) throw Unreadable{};
  SelfExtensionTask t;
  t.fingerprint = need_text(d, "fingerprint");
  t.incident_id = need_text(d, "incident_id");
  t.task_hash = need_text(d, "task_hash");
  t.app = need_text(d, "app");
  t.missing_capability = need_text(d, "missing_capability");
  t.goal = need_text(d, "goal");
  t.source_hint = need_text(d, "source_hint");
  t.instructions = need_text(d, "instructions");
  const json& created = need(d, "created_at");
  if (!created.is_number_integer()) throw Unreadable{};
  t.created_at = created.get<int64_t>();
  t.state = optional_text(d, "state");
  if (auto it = d.find("attempts"); it != d.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) throw Unreadable{};
    t.attempts = it->get<uint64_t>();
  }
  t.last_reason = optional_text(d, "last_reason");
  t.built_at = optional_text(d, "built_at");
  t.upgrade_of = optional_text(d, "upgrade_of");
  return t;
}

template <class T, class F>
std::vector<T> read_all(const json& array, F from) {
  std::vector<T> out;
  try {
    for (const json& e : array) out.push_back(from(e));
  } catch (const Unreadable&) {
    return {};
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return out;
}

std::vector<SelfExtensionTask> load_tasks_unlocked(db::Database& db) {
  return read_all<SelfExtensionTask>(stored_array(db, kTasksKey), task_from);
}

// The stored form keeps the fields in the record's order.
ordered task_ordered(const SelfExtensionTask& t) {
  ordered o;
  o["fingerprint"] = t.fingerprint;
  o["incident_id"] = t.incident_id;
  o["task_hash"] = t.task_hash;
  o["app"] = t.app;
  o["missing_capability"] = t.missing_capability;
  o["goal"] = t.goal;
  o["source_hint"] = t.source_hint;
  o["instructions"] = t.instructions;
  o["created_at"] = t.created_at;
  o["state"] = t.state;
  o["attempts"] = t.attempts;
  o["last_reason"] = t.last_reason;
  o["built_at"] = t.built_at;
  o["upgrade_of"] = t.upgrade_of;
  return o;
}

ordered proof_ordered(const ProofRecord& r) {
  ordered cases = ordered::array();
  for (const auto& c : r.cases) {
    ordered one;
    one["id"] = c.id;
    one["passed"] = c.passed;
    one["detail"] = c.detail;
    cases.push_back(std::move(one));
  }
  ordered o;
  o["slug"] = r.slug;
  o["candidate_sha256"] = r.candidate_sha256;
  o["reached"] = r.reached;
  o["verdict"] = r.verdict;
  o["containment"] = r.containment;
  o["cases"] = std::move(cases);
  o["limitations"] = r.limitations;
  o["evaluator_version"] = r.evaluator_version;
  o["at"] = r.at;
  o["activated"] = r.activated;
  return o;
}

ordered attempt_ordered(const SelfExtensionAttempt& a) {
  ordered o;
  o["fingerprint"] = a.fingerprint;
  o["slug"] = a.slug;
  o["built"] = a.built;
  o["proof"] = a.proof ? proof_ordered(*a.proof) : ordered(nullptr);
  o["reason"] = a.reason;
  o["files"] = a.files;
  o["built_at"] = a.built_at;
  o["selftest_output"] = a.selftest_output;
  o["at"] = a.at;
  return o;
}

// Compact JSON text; text that is not valid UTF-8 is replaced rather than the row lost.
std::string stored_text(const ordered& doc) {
  return doc.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

void save_tasks_unlocked(db::Database& db, const std::vector<SelfExtensionTask>& tasks) {
  ordered doc = ordered::array();
  for (const auto& t : tasks) doc.push_back(task_ordered(t));
  const Status saved = db::upsert_setting(db, nullptr, kDeviceOwner, kTasksKey, stored_text(doc));
  if (!saved)
    log::err(fmt::format("[self_extension] could not save the task queue: {}", saved.error().message));
}

}  // namespace

json task_json(const SelfExtensionTask& t) { return json(task_ordered(t)); }

json proof_json(const ProofRecord& r) { return json(proof_ordered(r)); }

json attempt_json(const SelfExtensionAttempt& a) { return json(attempt_ordered(a)); }

std::vector<SelfExtensionTask> load_self_extension_tasks(db::Database& db) {
  std::lock_guard lock(db.self_extension_rows_mutex());
  return load_tasks_unlocked(db);
}

void save_self_extension_tasks(db::Database& db, const std::vector<SelfExtensionTask>& tasks) {
  std::lock_guard lock(db.self_extension_rows_mutex());
  save_tasks_unlocked(db, tasks);
}

std::vector<SelfExtensionAttempt> load_self_extension_log(db::Database& db) {
  return read_all<SelfExtensionAttempt>(stored_array(db, kLogKey), attempt_from);
}

std::vector<ProofRecord> load_proof_records(db::Database& db) {
  return read_all<ProofRecord>(stored_array(db, kProofsKey), proof_from);
}

void append_self_extension_attempt(db::Database& db, const SelfExtensionAttempt& attempt) {
  std::lock_guard lock(db.self_extension_rows_mutex());
  std::vector<SelfExtensionAttempt> log = load_self_extension_log(db);
  log.insert(log.begin(), attempt);
  if (log.size() > kMaxLog) log.resize(kMaxLog);
  ordered doc = ordered::array();
  for (const auto& a : log) doc.push_back(attempt_ordered(a));
  const Status saved = db::upsert_setting(db, nullptr, kDeviceOwner, kLogKey, stored_text(doc));
  if (!saved) log::err(fmt::format("[self_extension] could not save the log: {}", saved.error().message));
}

void save_proof_record(db::Database& db, const ProofRecord& record) {
  std::lock_guard lock(db.self_extension_rows_mutex());
  std::vector<ProofRecord> proofs = load_proof_records(db);
  std::erase_if(proofs, [&record](const ProofRecord& r) { return r.slug == record.slug; });
  proofs.insert(proofs.begin(), record);
  if (proofs.size() > kMaxProofs) proofs.resize(kMaxProofs);
  ordered doc = ordered::array();
  for (const auto& r : proofs) doc.push_back(proof_ordered(r));
  (void)db::upsert_setting(db, nullptr, kDeviceOwner, kProofsKey, stored_text(doc));
}

void forget_capability_gap_sighting(db::Database& db, const std::string& fingerprint) {
  std::lock_guard lock(db.self_extension_rows_mutex());
  std::map<std::string, db::GapSighting> sightings = db::load_capability_gap_sightings(db);
  if (sightings.erase(fingerprint) > 0) db::save_capability_gap_sightings(db, sightings);
}

void report_self_extension_step(db::Database& db, std::string_view line) {
  const std::string trimmed(text::trim(line));
  if (trimmed.empty()) return;
  log::out("[self_extension] " + trimmed);
  auto newest = db::list_recent_chat_conversations(db, nullptr, 1);
  if (!newest || !newest->is_array() || newest->empty()) return;
  const json& first = (*newest)[0];
  if (!first.contains("id") || !first["id"].is_number_integer() || first["id"].get<int64_t>() < 1) return;
  const json payload = {{"type", "op_thinking"}, {"session_id", "self-extension"}, {"label", trimmed}};
  (void)db::save_operator_event(db, first["id"].get<int64_t>(), "self-extension", payload);
}

SelfExtensionAttempt finish_attempt(db::Database& db, SelfExtensionAttempt attempt, std::string_view label) {
  bool blocked = false;
  uint64_t attempts = 0;
  {
    std::lock_guard lock(db.self_extension_rows_mutex());
    std::vector<SelfExtensionTask> tasks = load_tasks_unlocked(db);
    auto job = std::ranges::find_if(
        tasks, [&](const SelfExtensionTask& t) { return t.fingerprint == attempt.fingerprint; });
    if (job != tasks.end()) {
      ++job->attempts;
      job->last_reason = attempt.reason;
      if (attempt.built) {
        job->state = "built";
        job->built_at = attempt.built_at;
      } else if (job->attempts > 1) {
        job->state = "blocked";
      }
      blocked = job->state == "blocked";
      attempts = job->attempts;
      save_tasks_unlocked(db, tasks);
    }
  }
  if (attempt.built) forget_capability_gap_sighting(db, attempt.fingerprint);
  if (blocked)
    attempt.reason = fmt::format("{} (tried {} times, not trying again)", attempt.reason, attempts);
  append_self_extension_attempt(db, attempt);
  log::out(fmt::format("[self_extension] {} \"{}\": {}", attempt.built ? label : std::string_view("stopped"),
                       attempt.slug, attempt.reason));
  report_self_extension_step(db, attempt.reason);
  return attempt;
}

}  // namespace sivo::self_extension
