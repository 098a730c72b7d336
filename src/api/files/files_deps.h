// What the files route family uses of its node: the operator's undo store, the node's own folders
// the owner's undo works under (every account's also under the working roots of its live runs),
// the home folder it never takes as a root, the blocking pool file work runs on, and the database
// that keeps the audit rows of each snapshot, undo and redo.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "http/blocking_pool.h"
#include "operator/tools/undo_store.h"

namespace sivo::api::files {

struct FilesDeps {
  operator_::UndoStore* undo;
  std::vector<std::filesystem::path> owner_roots;  // the owner account's alone
  std::string home;
  const std::atomic<http::BlockingPool*>* blocking_pool;
  const operator_::LiveRunRoots* run_roots = nullptr;  // none: the workspace roots alone
  db::Database* db = nullptr;                          // none: no audit rows
  std::filesystem::path uploads_dir;                   // the folder GET /api/uploads/ serves
};

}  // namespace sivo::api::files
