// The owner's per-device allow-list: what each paired device may do here on the token this device
// gave it. One setting of the owner's (it never travels with sync): device id to the names of what
// that device may do, the app actions of its remote commands and `read_files`, the reading of
// this device's files (a folder listing, a text read, a preview) by its file manager.
#pragma once

#include <string_view>

#include "db/database.h"

namespace sivo::server::auth {

inline constexpr std::string_view kPeerAllowListKey = "mesh_command_allowed";
// The entry that lets a paired device read files here.
inline constexpr std::string_view kReadFilesEntry = "read_files";

// Whether the owner's allow-list names `entry` for `device_id`. False for a blank device, a
// missing or unreadable setting, and an entry that is not a list of names. Blocking.
bool peer_device_allowed(db::Database& db, std::string_view device_id, std::string_view entry);

}  // namespace sivo::server::auth
