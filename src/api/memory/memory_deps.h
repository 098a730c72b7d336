// What the memory route family uses of its node: the database and this device's id (forgets are
// journalled under it).
#pragma once

#include <string>

#include "db/database.h"

namespace sivo::api::memory {

struct MemoryDeps {
  db::Database* database = nullptr;
  std::string device_id;
};

}  // namespace sivo::api::memory
