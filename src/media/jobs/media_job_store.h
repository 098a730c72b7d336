// Media job records in the database: each record under the settings key "media_job_v1::<id>" of
// the account that asked, and the admission table that maps (account, origin, client request id)
// to the one job a request id may start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "db/database.h"
#include "media/jobs/media_job.h"

namespace sivo::media {

inline constexpr std::string_view kMediaJobKeyPrefix = "media_job_v1::";

// Stores the record; false (after a log line) when it could not be written.
bool persist_media_job(db::Database& db, int64_t account_id, const MediaJobRecord& job);
// The stored record of `job_id`; none for an invalid id or no row.
std::optional<MediaJobRecord> load_media_job_record(db::Database& db, int64_t account_id,
                                                    std::string_view job_id);

struct Admitted {};       // the row and the record were written
struct AlreadyAdmitted {  // the same request came before
  MediaJobRecord job;
};
struct AdmissionConflict {  // the id names another request's job
  std::string job_id;
};
using Admission = std::variant<Admitted, AlreadyAdmitted, AdmissionConflict>;

// Admits `job` once per (account, origin, client request id), in one write transaction, so two
// requests with the same id at the same moment make one job. The error is the refusal text.
Result<Admission> admit_media_job(db::Database& db, int64_t account_id, std::string_view origin,
                                  const MediaJobRecord& job);

// What an earlier admission of (account, origin, client request id) says of a request with this
// fingerprint, read without writing: none when the id is new. A request that would do costly work
// before its admission asks this first, so a repeat or a clash is answered before that work.
Result<std::optional<Admission>> find_media_admission(db::Database& db, int64_t account_id, std::string_view origin,
                                                      std::string_view client_request_id, std::string_view fingerprint);

}  // namespace sivo::media
