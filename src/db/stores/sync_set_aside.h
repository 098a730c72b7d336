// Changes of a paired device's feed that did not apply here and were set aside, so the feed behind
// them goes on: a message for a conversation that never reached this device holds nothing else
// back. Each is kept with where it came from (the peer whose feed held it, its seq there, the
// device it began on and the conversation it names) and the reason, and is tried again at every
// pull of that peer until it applies. At most kMaxSetAsidePerPeer are kept per account and peer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

inline constexpr int64_t kMaxSetAsidePerPeer = 5000;

struct SetAsideChange {
  int64_t id = 0;
  int64_t peer_seq = 0;
  nlohmann::json change;  // as the pull hands it to the applier
};

struct SetAsidePlace {
  int64_t account = 0;
  std::string_view peer;
  int64_t peer_seq = 0;
  std::string_view origin;    // the device the change began on
  int64_t conversation = 0;   // the origin's conversation id the change names, 0 when none
};

// Keeps the change (once per account, peer and seq) and answers how many of the oldest were let
// go to stay within the bound.
Result<int64_t> set_aside_sync_change(Database& db, const SetAsidePlace& place, const nlohmann::json& change,
                                      std::string_view error);
// True when a change naming the origin's conversation is set aside already: the conversation
// never arrived, so the rows written into it after that one wait beside it.
bool conversation_has_set_aside_changes(Database& db, int64_t account, std::string_view origin,
                                        int64_t conversation);
// The peer's set-aside changes, oldest first, at most `limit`; a change text that no longer
// parses is left out.
Result<std::vector<SetAsideChange>> read_set_aside_changes(Database& db, int64_t account,
                                                           std::string_view peer, int64_t limit);
Status drop_set_aside_change(Database& db, int64_t id);

}  // namespace sivo::db
