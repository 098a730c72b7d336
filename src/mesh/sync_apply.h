// Applying another device's changes to this database: a batch of sync changes (the push route, the
// pull of a peer's log, which applies in process), a snapshot of a peer that lost rows we had not
// yet read, each for one account and logged once more with its origin device so that a third
// device reads the change as coming from where it began.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"
#include "db/database.h"
#include "db/stores/messages.h"

namespace sivo::mesh {

// What a batch is applied with: the database, the request or task whose account every write is for,
// the clock of the log's clock values and this device's id.
struct SyncApplier {
  db::Database& db;
  const RequestContext* ctx;
  const Clock& clock;
  std::string own_device_id;
};

struct SyncApplyOutcome {
  int64_t applied = 0;
  int64_t received = 0;
  nlohmann::json refused = nlohmann::json::array();  // [{table, op, refused}]
  nlohmann::json errors = nlohmann::json::array();   // [{table, op, error}]
  // A change by its position in the batch, and why it failed.
  struct Failure {
    size_t index = 0;
    std::string error;
  };
  // The changes that lack what their kind needs: they can never apply (listed in errors too).
  std::vector<Failure> malformed;
  // Where a batch applied in order stopped: the change that failed.
  std::optional<Failure> stopped;

  bool ok() const { return errors.empty(); }
  // {"ok", "applied", "received", "refused", "errors"}
  nlohmann::json to_json() const;
};

// A push body's batch: its `changes`, or the one message of its `message` shorthand, and the
// device it comes from (`source_device` as text or as {"id"}; "remote" when neither).
struct PushBatch {
  std::string source;
  nlohmann::json changes = nlohmann::json::array();
};
PushBatch read_push_body(const nlohmann::json& body);

// Applies each change in order with this thread's sync-applying mark raised (the guarded triggers
// do not log these writes, while what other requests write meanwhile is journalled as ever; the
// applied change is logged explicitly once). A change's origin is its
// `origin_device` when it names one, else `source`; conversation ids are mapped per origin.
// Settings are written only for syncable preference keys; operator rows only into a conversation
// mapped for the origin.
enum class ApplyMode {
  every_change,     // a failed change is listed and the next one is applied (a push)
  stop_at_failure,  // the batch stops at a failed change, which is tried again later (a pull)
};
// With stop_at_failure a change that can never apply (it lacks what its kind needs) does not stop
// the batch: it is listed in errors and malformed and the next one is applied.
SyncApplyOutcome apply_sync_changes(const SyncApplier& applier, std::string_view source,
                                    const nlohmann::json& changes, ApplyMode mode = ApplyMode::every_change);

// The change feed's page as this device serves it: each change this device wrote into a
// conversation it holds as a copy of another device's names that conversation's home beside it
// ("home_device", "home_cid"), so the home finds its own conversation in the change.
void name_conversation_homes(db::Database& db, const RequestContext* ctx, std::string_view own_device_id,
                             std::vector<nlohmann::json>& changes);

// The place in the order a copied message keeps: the clock value, device and place its change
// carries (the device, when the change names none, is `origin`); none when the change carries no
// clock value (a device that sends none: the copy stands where it arrives).
std::optional<db::MessageOrder> carried_message_order(const nlohmann::json& data, std::string_view origin);

// Appends a message copied from the `origin` device into the local conversation, with `data` the
// change's data as that device journals it: an answer (its `reply_ref`, else its `reply_to` on the
// origin) stands right after the copy of the message it answers, and the copy keeps where it came
// from (its `msg_id` there), so an answer copied later finds it. The local message's id.
Result<int64_t> append_copied_message(db::Database& db, int64_t local_conversation, std::string_view role,
                                      std::string_view content, std::string_view origin,
                                      const nlohmann::json& data, std::string_view own_device_id);

// Applies the conversations (with their messages) and memories of a peer's full snapshot that are
// not here yet: a conversation already mapped for `source` is left as it is.
SyncApplyOutcome apply_sync_snapshot(const SyncApplier& applier, std::string_view source,
                                     const nlohmann::json& snapshot);

}  // namespace sivo::mesh
