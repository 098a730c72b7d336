#include "learning/receipts.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/hash.h"
#include "core/text.h"
#include "learning/record_reader.h"

namespace sivo::learning {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kAppVersion = "1.3.6";

void read_family(RecordReader& r, FamilyResult& f) {
  r.count("tasks", f.tasks, true);
  r.count("control_passes", f.control_passes, true);
  r.count("candidate_passes", f.candidate_passes, true);
  r.count("regressions", f.regressions, true);
}

std::optional<ReceiptVerdict> verdict_from(std::string_view word) {
  for (const ReceiptVerdict v : {ReceiptVerdict::keep, ReceiptVerdict::reject, ReceiptVerdict::inconclusive})
    if (receipt_verdict_name(v) == word) return v;
  return std::nullopt;
}

void read_receipt(RecordReader& r, PromotionReceipt& p) {
  r.text("receipt_id", p.receipt_id, true);
  r.text("subject", p.subject, true);
  r.text("subject_id", p.subject_id, true);
  r.text("candidate_version_id", p.candidate_version_id, true);
  r.text("parent_version_id", p.parent_version_id, true);
  r.text("task_set_id", p.task_set_id, true);
  r.text("task_set_hash", p.task_set_hash, true);
  r.text("runtime_fingerprint", p.runtime_fingerprint, true);
  std::string verdict;
  r.text("verdict", verdict, true);
  if (r.ok()) {
    if (auto v = verdict_from(verdict))
      p.verdict = *v;
    else
      r.fail("verdict", "keep, reject or inconclusive");
  }
  r.text("reason", p.reason, true);
  for (auto [name, family] :
       {std::pair{"same_family", &p.same_family}, {"unrelated_family", &p.unrelated_family}}) {
    const json* v = r.next(name, true);
    if (!v) continue;
    RecordReader inner(*v, name);
    read_family(inner, *family);
    r.nested(inner);
  }
  r.count("created_at", p.created_at, true);
  r.optional_u64("consumed_at", p.consumed_at);
  r.text("attested_by", p.attested_by);
}

ordered_json family_to_json(const FamilyResult& f) {
  ordered_json o;
  o["tasks"] = f.tasks;
  o["control_passes"] = f.control_passes;
  o["candidate_passes"] = f.candidate_passes;
  o["regressions"] = f.regressions;
  return o;
}

std::filesystem::path executable_at_start() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : resolved;
  }();
  return path;
}

}  // namespace

std::string_view receipt_refusal_name(ReceiptRefusal refusal) {
  switch (refusal) {
    case ReceiptRefusal::no_receipt_given:
      return "no_receipt_given";
    case ReceiptRefusal::no_such_receipt_was_ever_recorded:
      return "no_such_receipt_was_ever_recorded";
    case ReceiptRefusal::receipt_was_recorded_for_a_different_subject:
      return "receipt_was_recorded_for_a_different_subject";
    case ReceiptRefusal::receipt_measured_a_different_version:
      return "receipt_measured_a_different_version";
    case ReceiptRefusal::receipt_measured_a_different_runtime:
      return "receipt_measured_a_different_runtime";
    case ReceiptRefusal::receipt_was_already_spent:
      return "receipt_was_already_spent";
    case ReceiptRefusal::the_measurement_did_not_say_keep:
      return "the_measurement_did_not_say_keep";
  }
  return "no_receipt_given";
}

std::string_view receipt_verdict_name(ReceiptVerdict verdict) {
  switch (verdict) {
    case ReceiptVerdict::keep:
      return "keep";
    case ReceiptVerdict::reject:
      return "reject";
    case ReceiptVerdict::inconclusive:
      return "inconclusive";
  }
  return "inconclusive";
}

Result<EvaluationRequest> read_evaluation_request(const json& body) {
  if (!body.is_object()) return fail("the body must be a JSON object");
  RecordReader r(body, "EvaluationRequest");
  EvaluationRequest req;
  r.text("subject", req.subject);
  r.text("subject_id", req.subject_id);
  r.text("candidate_version_id", req.candidate_version_id);
  r.text("parent_version_id", req.parent_version_id);
  r.text("task_set_id", req.task_set_id);
  r.text("runtime_fingerprint", req.runtime_fingerprint);
  read_list(r, "tasks", req.tasks, [](RecordReader& t, EvaluatedTask& task) {
    t.text("task_id", task.task_id);
    t.text("family", task.family);
    t.flag("same_family", task.same_family);
    t.flag("control_pass", task.control_pass);
    t.flag("candidate_pass", task.candidate_pass);
  });
  if (!r.ok()) return fail(*r.error());
  return req;
}

Result<ReceiptStore> parse_receipt_store(std::string_view text) {
  auto parsed = parse_record_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  RecordReader r(*parsed, "ReceiptStore");
  ReceiptStore store;
  r.count("schema_version", store.schema_version);
  read_list(r, "receipts", store.receipts, read_receipt);
  if (!r.ok()) return fail(*r.error());
  return store;
}

ordered_json receipt_to_json(const PromotionReceipt& p) {
  ordered_json o;
  o["receipt_id"] = p.receipt_id;
  o["subject"] = p.subject;
  o["subject_id"] = p.subject_id;
  o["candidate_version_id"] = p.candidate_version_id;
  o["parent_version_id"] = p.parent_version_id;
  o["task_set_id"] = p.task_set_id;
  o["task_set_hash"] = p.task_set_hash;
  o["runtime_fingerprint"] = p.runtime_fingerprint;
  o["verdict"] = receipt_verdict_name(p.verdict);
  o["reason"] = p.reason;
  o["same_family"] = family_to_json(p.same_family);
  o["unrelated_family"] = family_to_json(p.unrelated_family);
  o["created_at"] = p.created_at;
  if (p.consumed_at) o["consumed_at"] = *p.consumed_at;
  o["attested_by"] = p.attested_by;
  return o;
}

ordered_json receipt_store_to_json(const ReceiptStore& store) {
  ordered_json o;
  o["schema_version"] = store.schema_version;
  o["receipts"] = ordered_json::array();
  for (const PromotionReceipt& r : store.receipts) o["receipts"].push_back(receipt_to_json(r));
  return o;
}

std::string current_runtime_fingerprint() {
  std::string text = "v" + std::string(kAppVersion);
  const std::filesystem::path exe = executable_at_start();
  std::error_code size_error;
  const uintmax_t size = exe.empty() ? 0 : std::filesystem::file_size(exe, size_error);
  if (!exe.empty() && !size_error) {
    struct stat info {};
    const int64_t mtime = ::stat(exe.c_str(), &info) == 0 ? std::max<int64_t>(info.st_mtime, 0) : 0;
    text += "+" + std::to_string(size) + "+" + std::to_string(mtime);
  }
  return "rt_" + hash::fnv1a64_hex(text);
}

FamilyResult tally_family(const std::vector<EvaluatedTask>& tasks, bool same_family) {
  FamilyResult f;
  for (const EvaluatedTask& t : tasks) {
    if (t.same_family != same_family) continue;
    ++f.tasks;
    if (t.control_pass) {
      ++f.control_passes;
      if (!t.candidate_pass) ++f.regressions;
    }
    if (t.candidate_pass) ++f.candidate_passes;
  }
  return f;
}

Result<PromotionReceipt> evaluate_into_store(ReceiptStore& store, EvaluationRequest req,
                                             std::string_view fingerprint, uint64_t now,
                                             std::string_view nonce) {
  if (text::trim(req.subject).empty()) req.subject = "lesson";
  req.runtime_fingerprint = std::string(fingerprint);
  if (req.subject != "lesson" && req.subject != "scaffold")
    return fail("subject must be 'lesson' or 'scaffold'");
  if (text::trim(req.subject_id).empty()) return fail("subject_id is required");
  if (text::trim(req.candidate_version_id).empty()) return fail("candidate_version_id is required");
  if (req.tasks.empty()) return fail("an evaluation with no measured task is not a receipt");

  PromotionReceipt r;
  r.same_family = tally_family(req.tasks, true);
  r.unrelated_family = tally_family(req.tasks, false);
  if (r.same_family.tasks == 0) {
    r.verdict = ReceiptVerdict::inconclusive;
    r.reason = "no_same_family_task_was_measured";
  } else if (r.unrelated_family.tasks == 0) {
    r.verdict = ReceiptVerdict::inconclusive;
    r.reason = "no_unrelated_family_task_was_measured";
  } else if (r.unrelated_family.regressions > 0) {
    r.verdict = ReceiptVerdict::reject;
    r.reason = "an_unrelated_family_regressed_with_the_candidate";
  } else if (r.same_family.candidate_passes <= r.same_family.control_passes) {
    r.verdict = ReceiptVerdict::reject;
    r.reason = "the_candidate_did_not_beat_the_control_on_its_own_family";
  } else {
    r.verdict = ReceiptVerdict::keep;
    r.reason = "same_family_transfer_with_no_unrelated_family_regression";
  }
  r.created_at = now;
  std::string ids;
  for (size_t i = 0; i < req.tasks.size(); ++i) ids += (i ? "\x1f" : "") + req.tasks[i].task_id;
  r.task_set_hash = hash::fnv1a64_hex(ids);
  r.receipt_id =
      "rcpt_" + hash::fnv1a64_hex(req.subject + "|" + req.subject_id + "|" + req.candidate_version_id + "|" +
                                  req.parent_version_id + "|" + req.task_set_id + "|" + r.task_set_hash +
                                  "|" + std::to_string(now) + "|" + std::string(nonce));
  r.subject = req.subject;
  r.subject_id = text::trim(req.subject_id);
  r.candidate_version_id = text::trim(req.candidate_version_id);
  r.parent_version_id = text::trim(req.parent_version_id);
  r.task_set_id = text::trim(req.task_set_id);
  r.runtime_fingerprint = req.runtime_fingerprint;
  store.receipts.push_back(r);
  while (store.receipts.size() > kReceiptsKept) {
    auto spent = std::ranges::find_if(store.receipts,
                                      [](const PromotionReceipt& p) { return p.consumed_at.has_value(); });
    store.receipts.erase(spent != store.receipts.end() ? spent : store.receipts.begin());
  }
  return r;
}

std::variant<PromotionReceipt, ReceiptRefusal> spend_promotion_receipt(
    std::vector<PromotionReceipt>& receipts, std::string_view receipt_id, std::string_view subject,
    std::string_view subject_id, std::string_view candidate_version_id, std::string_view fingerprint,
    uint64_t now) {
  if (text::trim(receipt_id).empty()) return ReceiptRefusal::no_receipt_given;
  auto it =
      std::ranges::find_if(receipts, [&](const PromotionReceipt& r) { return r.receipt_id == receipt_id; });
  if (it == receipts.end()) return ReceiptRefusal::no_such_receipt_was_ever_recorded;
  if (it->subject != subject || it->subject_id != subject_id)
    return ReceiptRefusal::receipt_was_recorded_for_a_different_subject;
  if (it->candidate_version_id != candidate_version_id)
    return ReceiptRefusal::receipt_measured_a_different_version;
  if (it->runtime_fingerprint != fingerprint) return ReceiptRefusal::receipt_measured_a_different_runtime;
  if (it->consumed_at) return ReceiptRefusal::receipt_was_already_spent;
  if (it->verdict != ReceiptVerdict::keep) return ReceiptRefusal::the_measurement_did_not_say_keep;
  it->consumed_at = now;
  return *it;
}

}  // namespace sivo::learning
