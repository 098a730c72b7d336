// Which local conversation stands for a conversation of another device: the settings rows
// `sync_conv_map_<origin device>_<its conversation id>` of the current account hold the local id.
// The sync push, the sync socket, the conversation mirror and the delete route share them.
// A device that holds a copy of a conversation writes into it under its own id; the rows
// `sync_conv_alias_<that device>_<its id>` name the local conversation such a copy stands for
// (learned from the copy's home as its changes name it). An alias is found by the lookup but is
// never taken for the place a conversation came from.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/request_context.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

std::string sync_conv_map_key(std::string_view origin_device, int64_t peer_conversation_id);

// The local id mapped (or aliased) for the pair; nothing when the peer id is below 1, the device
// id is blank, or no row (or no number) is stored.
std::optional<int64_t> lookup_synced_conversation(Database& db, const RequestContext* ctx,
                                                  std::string_view origin_device,
                                                  int64_t peer_conversation_id);
Status remember_synced_conversation(Database& db, const RequestContext* ctx, std::string_view origin_device,
                                    int64_t peer_conversation_id, int64_t local_conversation_id);
// Records that the device's conversation `copy_id` is a copy of the local conversation.
Status remember_conversation_alias(Database& db, const RequestContext* ctx, std::string_view copy_device,
                                   int64_t copy_id, int64_t local_conversation_id);

// The conversation's identity on every device of the account, "<device>_<id>": where it began and
// its id there (the newest mapping whose value is this id, read on the held connection for the
// conversation's `account`), else this device and the local id. Derived rows that stand for a
// conversation on every device (its chat digest) are keyed by it.
std::string conversation_sync_identity(sqlite3* connection, int64_t account, std::string_view own_device_id,
                                       int64_t local_conversation_id);

// Where a local conversation came from: the origin device and its conversation id of the newest
// mapping whose value is this id; nothing when the conversation began here.
std::optional<std::pair<std::string, int64_t>> synced_conversation_origin(Database& db,
                                                                          const RequestContext* ctx,
                                                                          int64_t local_conversation_id);

// When a conversation's title was last set by a rename, and on which device: the rename's clock
// value (milliseconds, as the journal's) and the device id. Two renames made apart from each
// other are ordered by it on every device, so all of them keep the same, later, title.
struct TitleStamp {
  int64_t hlc = 0;
  std::string device;
};
// True when `incoming` orders after `held`: a larger clock value, or the same one from a device
// whose id sorts after. Anything orders after no stamp.
bool title_stamp_wins(const TitleStamp& incoming, const std::optional<TitleStamp>& held);
// The stamp of the local conversation's title (the settings row `sync_title_stamp_<id>` of the
// current account); nothing when no rename set it.
std::optional<TitleStamp> read_conversation_title_stamp(Database& db, const RequestContext* ctx,
                                                        int64_t local_conversation_id);
Status remember_conversation_title_stamp(Database& db, const RequestContext* ctx, int64_t local_conversation_id,
                                         const TitleStamp& stamp);

}  // namespace sivo::db
