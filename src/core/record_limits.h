// The bounds on what one account keeps of each kind of record it creates through the routes
// (goals, issues, scheduled tasks, agents, autonomy projects and a project's tasks), on one
// record's size, and on the integration settings document. Every list here is read and written
// back whole by the requests that use it, so an unbounded one slows every request and grows the
// node without end. A request past a bound is refused and stores nothing: the refusal says which
// bound and how large it is ("limit_exceeded" is "count" or "size", which the routes answer as
// 409 and 413).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/env.h"

namespace sivo {

struct RecordLimits {
  size_t records;                     // of one kind per account (and tasks per project)
  size_t autonomy_projects;           // per account, its foundation project included
  size_t record_bytes;                // of one record's compact JSON text
  size_t integration_settings_bytes;  // of the stored settings document's compact JSON text
};

// The limits the settings give (SIVO_ACCOUNT_RECORDS_MAX, SIVO_AUTONOMY_PROJECTS_MAX,
// SIVO_RECORD_MAX_BYTES, SIVO_INTEGRATION_SETTINGS_MAX_BYTES).
RecordLimits record_limits(const Env& env);

// {"error", "limit", "limit_exceeded": "count", "ok": false} when `kept` records of `what` ("goals")
// already fill `cap`; nothing while one more fits.
std::optional<nlohmann::json> count_refusal(size_t kept, size_t cap, std::string_view what);
// {"error", "limit", "limit_exceeded": "size", "ok": false} when `bytes` is over `cap`.
std::optional<nlohmann::json> size_refusal(size_t bytes, size_t cap, std::string_view what);
// The same for a record, measured as its compact JSON text.
std::optional<nlohmann::json> record_size_refusal(const nlohmann::json& record, size_t cap,
                                                  std::string_view what);

}  // namespace sivo
