// Messages copied from another device of the account keep where they came from
// (`messages.sync_ref`, "<origin device>:<its message id>"), so an answer copied later can stand
// right after the copy of the message it answers, as it stands on the device that wrote it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// "<device>:<id>".
std::string synced_message_ref(std::string_view device, int64_t message_id);

// The local message the ref names in the conversation: a message of this device itself when the
// ref names `own_device_id`, else the copy recorded under the ref; nothing when there is none.
std::optional<int64_t> find_synced_message(Database& db, int64_t conversation_id, std::string_view ref,
                                           std::string_view own_device_id);

// Records where the local message came from (a message that has one keeps it).
Status mark_synced_message(Database& db, int64_t message_id, std::string_view ref);

}  // namespace sivo::db
