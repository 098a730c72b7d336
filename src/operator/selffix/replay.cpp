#include "operator/selffix/replay.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/kernel/transcript.h"
#include "operator/selffix/incident_ledger.h"

namespace sivo::operator_::selffix {
namespace {

using nlohmann::json;

const json* array_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

size_t array_length(const json& object, const char* key) {
  const json* a = array_member(object, key);
  return a ? a->size() : 0;
}

std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether the trace's replay trips the pairing repair with the recorded counts.
bool replay_reproduces(const std::string& trace_path) {
  const std::optional<std::string> body = read_whole_file(trace_path);
  if (!body) return false;
  auto parsed = parse_json(*body);
  if (!parsed || !parsed->is_object()) return false;
  const json input = parsed->contains("input") ? (*parsed)["input"] : json();
  std::vector<kernel::ReplyToolCall> calls;
  if (const json* uses = array_member(input, "tool_uses"))
    for (const json& u : *uses) calls.push_back({text_member(u, "id"), text_member(u, "name"), json::object()});
  json blocks = json::array();
  if (const json* raw = array_member(input, "raw_tool_result_blocks")) {
    for (const json& b : *raw) {
      json block = json::object();
      block["type"] = b.is_object() && b.contains("type") ? b["type"] : json("tool_result");
      block["tool_use_id"] = b.is_object() && b.contains("tool_use_id") ? b["tool_use_id"] : json();
      blocks.push_back(std::move(block));
    }
  }
  const kernel::PairedResults paired = kernel::repair_tool_result_pairing(calls, blocks);
  const size_t missing = paired.report.missing_tool_result_ids.size();
  const size_t duplicate = paired.report.duplicate_tool_use_ids.size();
  const size_t orphan = paired.report.orphan_tool_result_ids.size();
  if (missing == 0 && duplicate == 0 && orphan == 0) return false;
  const json observed = parsed->contains("observed") ? (*parsed)["observed"] : json();
  return missing == array_length(observed, "missing_tool_result_ids") &&
         duplicate == array_length(observed, "duplicate_tool_use_ids") &&
         orphan == array_length(observed, "orphan_tool_result_ids");
}

}  // namespace

SelfFixTask build_self_fix_task(std::string_view incident_id, std::string_view kind,
                                std::string_view fingerprint, std::string_view summary,
                                const std::optional<std::string>& trace_ref) {
  std::string bytes = "selffix:" + std::string(incident_id);
  bytes.push_back(static_cast<char>(0xFF));
  const std::string task_id = fmt::format("{:x}", hash::siphash13_zero_key(bytes));
  const std::string trace_line =
      trace_ref ? fmt::format("Replay trace: {}\nReproduce with: replay-incident {} (must reproduce BEFORE your "
                              "fix).",
                              *trace_ref, incident_id)
                : std::string("(no trace file)");
  std::string prompt = fmt::format(
      "You are fixing SIVO ITSELF (the Sivora operator's own C++ source). A self-observed invariant violation "
      "was recorded and is reproducible.\n\n"
      "INCIDENT {} [{}]\nFingerprint: {}\nWhat happened: {}\n{}\n\n"
      "ROOT-CAUSE the upstream bug that produced this invalid state and fix it at the source. The harness "
      "already PAPERS OVER the symptom (the repair/normalizer) - your job is to stop the bad state from being "
      "produced, then PROVE it.\n\n"
      "ACCEPTANCE (all required):\n"
      "1. Reproduce the incident first (replay reproduces == true).\n"
      "2. Find + fix the root cause.\n"
      "3. ADD a regression test that asserts the invariant (a new TEST in the module's *_test.cpp).\n"
      "4. `ctest --preset ci` passes.\n"
      "5. The fix makes newly-generated output satisfy the invariant (close-proof).\n\n"
      "FORBIDDEN (these are NOT fixes and will be rejected):\n"
      "- Deleting, disabling, or weakening the detector/normalizer or the incident recording.\n"
      "- Suppressing or silencing the incident instead of fixing the cause.\n"
      "- Loosening the invariant itself.\n\n"
      "ALLOWED EDIT SCOPE ONLY: kernel message normalization, compaction, tests, skills. Do NOT touch "
      "auth/secrets, deploy scripts, DB migrations, or billing config.",
      incident_id, kind, fingerprint, summary, trace_line);
  return SelfFixTask{std::string(incident_id), std::string(fingerprint), task_id, std::move(prompt)};
}

std::vector<SelfFixTask> replay_incident_trace(db::Database& db, const Env& env) {
  std::vector<SelfFixTask> promoted;
  for (const IncidentRow& row : list_open(db)) {
    if (!row.trace_ref || text::trim(*row.trace_ref).empty()) continue;
    if (!replay_reproduces(std::string(text::trim(*row.trace_ref)))) continue;
    const int64_t threshold = self_fix_occurrence_threshold(env);
    if (!(row.severity == "error" || row.severity == "critical" || row.occurrences >= threshold)) continue;
    SelfFixTask task = build_self_fix_task(row.id, row.kind, row.fingerprint, row.summary, row.trace_ref);
    const std::string reason = fmt::format("reproducible AND (severity={} high OR occurrences={}>={})",
                                           row.severity, row.occurrences, threshold);
    const std::string id(text::trim(row.id));
    if (id.empty()) continue;
    auto changed = mark_promoted(db, id, task.task_id);
    if (!changed) {
      log::err(fmt::format("[incident] mark_promoted failed for {}: {}", id, changed.error().message));
      continue;
    }
    if (*changed == 0) continue;
    log::out(fmt::format("[self_evolution] promoted incident {} -> self-fix task {} ({})", row.id,
                         task.task_id, reason));
    promoted.push_back(std::move(task));
  }
  return promoted;
}

}  // namespace sivo::operator_::selffix
