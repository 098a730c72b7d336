// Promotion receipts: the record that a candidate version (of a lesson or a scaffold) was replayed
// against its control on this very build, with the verdict keep, reject or inconclusive. The pass
// and fail flags are what the caller reported, and the receipt says so (`attested_by`); a receipt
// is spent once, by one promotion of the same subject, version and build. One store per account.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace sivo::learning {

inline constexpr std::string_view kReceiptStoreKey = "lesson_promotion_receipts_v1";
inline constexpr size_t kReceiptsKept = 200;
inline constexpr std::string_view kReceiptAttestation = "caller_reported_pass_flags";

struct EvaluatedTask {
  std::string task_id;
  std::string family;
  bool same_family = false;
  bool control_pass = false;
  bool candidate_pass = false;
};

struct EvaluationRequest {
  std::string subject;
  std::string subject_id;
  std::string candidate_version_id;
  std::string parent_version_id;
  std::string task_set_id;
  std::string runtime_fingerprint;
  std::vector<EvaluatedTask> tasks;
};

struct FamilyResult {
  uint32_t tasks = 0;
  uint32_t control_passes = 0;
  uint32_t candidate_passes = 0;
  uint32_t regressions = 0;
};

enum class ReceiptVerdict { keep, reject, inconclusive };

struct PromotionReceipt {
  std::string receipt_id;
  std::string subject;
  std::string subject_id;
  std::string candidate_version_id;
  std::string parent_version_id;
  std::string task_set_id;
  std::string task_set_hash;
  std::string runtime_fingerprint;
  ReceiptVerdict verdict = ReceiptVerdict::inconclusive;
  std::string reason;
  FamilyResult same_family;
  FamilyResult unrelated_family;
  uint64_t created_at = 0;
  std::optional<uint64_t> consumed_at;
  std::string attested_by{kReceiptAttestation};
};

struct ReceiptStore {
  uint32_t schema_version = 1;
  std::vector<PromotionReceipt> receipts;
};

enum class ReceiptRefusal {
  no_receipt_given,
  no_such_receipt_was_ever_recorded,
  receipt_was_recorded_for_a_different_subject,
  receipt_measured_a_different_version,
  receipt_measured_a_different_runtime,
  receipt_was_already_spent,
  the_measurement_did_not_say_keep,
};
std::string_view receipt_refusal_name(ReceiptRefusal refusal);
std::string_view receipt_verdict_name(ReceiptVerdict verdict);

Result<EvaluationRequest> read_evaluation_request(const nlohmann::json& body);
Result<ReceiptStore> parse_receipt_store(std::string_view text);
nlohmann::ordered_json receipt_to_json(const PromotionReceipt& r);
nlohmann::ordered_json receipt_store_to_json(const ReceiptStore& store);

// "rt_" and the FNV hex of "v<version>+<size>+<mtime>" of the executable this process started from
// (its path resolved once); the version alone when its metadata cannot be read.
std::string current_runtime_fingerprint();

FamilyResult tally_family(const std::vector<EvaluatedTask>& tasks, bool same_family);

// Validates, judges and appends one receipt to `store` (the oldest spent one, else the oldest,
// leaves past 200). `nonce` joins the id's hash so that two identical evaluations in one second
// get two ids. The receipt, or the refusal text; the caller saves the store.
Result<PromotionReceipt> evaluate_into_store(ReceiptStore& store, EvaluationRequest request,
                                             std::string_view fingerprint, uint64_t now,
                                             std::string_view nonce);

// Marks the receipt spent and returns its copy, or the first refusal; compared exactly.
std::variant<PromotionReceipt, ReceiptRefusal> spend_promotion_receipt(
    std::vector<PromotionReceipt>& receipts, std::string_view receipt_id, std::string_view subject,
    std::string_view subject_id, std::string_view candidate_version_id, std::string_view fingerprint,
    uint64_t now);

}  // namespace sivo::learning
