// Scheduled tasks and reminders of an account: task rows with their JSON view, and adding a
// reminder due at a Unix moment. The schedule text is stored as given, never interpreted here.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"
#include "db/database.h"

namespace sivo::db {

// The account's tasks as views, newest first.
Result<nlohmann::json> list_scheduled_tasks(Database& db, const RequestContext* ctx);
// A new enabled task; its id.
Result<int64_t> insert_task(Database& db, const RequestContext* ctx, std::string_view name,
                            std::string_view schedule, std::string_view prompt);
// The view after the change; nothing when the account has no task with that id.
Result<std::optional<nlohmann::json>> update_task(Database& db, const RequestContext* ctx, int64_t task_id,
                                                  std::string_view name, std::string_view schedule,
                                                  std::string_view prompt, bool enabled);
// The account's task row with that id; nothing when it has none.
Result<std::optional<nlohmann::json>> read_task_row(Database& db, const RequestContext* ctx, int64_t task_id);
// Stamps `last_run` (datetime('now')) on the account's task with that id; the rows changed.
Result<int64_t> mark_task_run_now(Database& db, const RequestContext* ctx, int64_t task_id);
// True when the account's task was deleted.
Result<bool> delete_task(Database& db, const RequestContext* ctx, int64_t task_id);
// A reminder (account 1 stands for the current account); its id.
Result<int64_t> insert_reminder(Database& db, const RequestContext* ctx, const Clock& clock,
                                int64_t account_id, std::string_view text, int64_t due_ts,
                                std::string_view source);

}  // namespace sivo::db

namespace sivo::db {

// A new task stored enabled or not, as asked; its id.
Result<int64_t> insert_task(Database& db, const RequestContext* ctx, std::string_view name,
                            std::string_view schedule, std::string_view prompt, bool enabled);
// The same while the account keeps fewer than `max_tasks` tasks; nothing (and no row) when it
// keeps that many already. The count and the insert are one statement, so concurrent requests
// never pass the bound between them.
Result<std::optional<int64_t>> insert_task_within(Database& db, const RequestContext* ctx,
                                                  std::string_view name, std::string_view schedule,
                                                  std::string_view prompt, bool enabled, size_t max_tasks);
// Deletes the account's tasks of that name; how many went.
Result<int64_t> delete_tasks_named(Database& db, const RequestContext* ctx, std::string_view name);
// Stamps `last_run` (datetime('now')) on the account's tasks of that name; the rows changed.
Result<int64_t> mark_task_run(Database& db, int64_t account_id, std::string_view name);

}  // namespace sivo::db
