// What the memory route family uses of its node: the database, this device's id (forgets are
// journalled under it), the token keys that tell the owner's requests, and the librarian's
// services (its model lanes) for a request's account.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/time.h"
#include "core/user_folders.h"
#include "db/database.h"
#include "memory/librarian_services.h"
#include "server/auth/token_checks.h"

namespace sivo::api::memory {

struct MemoryDeps {
  db::Database* database = nullptr;
  std::string device_id;
  const Clock* clock = &SystemClock::instance();  // the node's clock: recency, stamps, recall budgets
  std::optional<server::auth::TokenKeys> keys;  // none: no request counts as the owner's
  // The folders where this node keeps uploaded and generated media: the only places a memory's or
  // an inbox item's media file may lie.
  MediaFolderRoots media_roots;
  // None: the librarian routes work on the database alone (no model is asked).
  std::function<::sivo::memory::LibrarianServices(const RequestContext*)> librarian;
};

}  // namespace sivo::api::memory
