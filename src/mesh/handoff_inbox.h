// What other devices of the mesh asked this one to run: the inbox of admitted hand-offs, one row
// per account, asking device and request key, with the hash of the work and the job it became.
// The row is the receipt: the same request always gets its job back and nothing starts twice; the
// same request naming other work is a conflict, never a silent swap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database.h"

namespace sivo::mesh {

// "light" for the weights "light", "short", "chat" and "answer" (trimmed, ASCII letter case
// aside); "agentic", a long job, for any other or none.
std::string handoff_weight_class(std::string_view weight);
// SHA-256 of the trimmed task, a zero byte and the weight class, as 64 lower-case hex digits: what
// both ends count as the same work.
std::string handoff_payload_hash(std::string_view task, std::string_view weight_class);

struct DelegatedAdmission {
  int64_t job_id = 0;
  std::string payload_hash;
};
// The admission of (account, origin device, request key), all trimmed; none when there is none or
// the read failed.
std::optional<DelegatedAdmission> lookup_delegated_admission(db::Database& db, std::string_view account,
                                                             std::string_view origin_device_id,
                                                             std::string_view request_key);

// The device that handed the account's job `job_id` here; none when no admission names that job.
std::optional<std::string> delegated_job_origin(db::Database& db, std::string_view account, int64_t job_id);

enum class AdmissionKind { fresh, already_admitted, conflict };
struct AdmissionOutcome {
  AdmissionKind kind = AdmissionKind::fresh;
  int64_t job_id = 0;  // the stored job (the new one when fresh)
};
// In one write transaction: the stored admission of the key when there is one (already admitted
// when its hash is this one, else a conflict), otherwise a new row onto `job_id`. Nothing is
// written on an error.
Result<AdmissionOutcome> admit_delegated_request(db::Database& db, std::string_view account,
                                                 std::string_view origin_device_id,
                                                 std::string_view request_key, std::string_view payload_hash,
                                                 int64_t job_id, int64_t origin_job_id);

}  // namespace sivo::mesh
